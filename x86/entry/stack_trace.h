#pragma once
// Call chains as arrays of return addresses: from a kernel stack (the running task's, another
// task's, or from a register frame) and from a user stack by its frame-pointer chain.
#include "base/types.h"

namespace kern {

struct task_record;
struct register_frame;

struct stack_trace_record {
    u32 count;      // entries filled
    u32 capacity;
    u32* entries;
    s32 skip;       // leading addresses to drop
};

constexpr u32 stack_trace_end = 0xffffffff;

void stack_trace_capture_current(stack_trace_record* record);
void stack_trace_capture_task(task_record* task, stack_trace_record* record);
void stack_trace_capture_regs(register_frame* frame, stack_trace_record* record);
void stack_trace_capture_user(stack_trace_record* record);
void stack_trace_capture_user_of_task(task_record* task, stack_trace_record* record);
void stack_trace_address_save(void* record, u32 address, int reliable);
void stack_trace_address_save_nosched(void* record, u32 address, int reliable);

// The user walk itself, over a reader of 8-byte frames (false: unreadable): the frame at
// `fp` and up, each above `sp`, none past `limit`. Host tests and the fuzzer drive it.
using user_frame_reader = bool (*)(void* data, u32 address, u32 words[2]);
void stack_trace_user_walk(stack_trace_record* record, u32 ip, u32 fp, u32 sp, u32 limit, user_frame_reader read,
                           void* data);

}  // namespace kern
