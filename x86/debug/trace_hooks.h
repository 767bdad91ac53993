#pragma once
// The hooks the system-call path runs for a traced (or instrumented) task, and the SIGTRAP of
// the debug path.
#include "base/types.h"
#include "x86/task/thread.h"

namespace kern {

struct register_frame;
struct task_record;

// Flag-word bit: the system-call trace points have users (set on every task while a
// system-call event is enabled).
constexpr u32 tif_syscall_tracepoint = 28;
constexpr u32 syscall_trace_work_mask = (1u << tif_syscall_trace) | (1u << tif_single_step) |
                                        (1u << tif_syscall_emu) | (1u << tif_syscall_tracepoint);

// The system-call trace points: entry (frame, call number), exit (frame, result).
struct tracepoint_record;
extern tracepoint_record tracepoint_syscall_entry, tracepoint_syscall_exit;

// -1 skips the call; else the (possibly changed) call number.
long syscall_entry_trace(register_frame* frame);
void syscall_exit_trace(register_frame* frame);
void sigtrap_send(task_record* task, register_frame* frame, u32 error_code, s32 code);

}  // namespace kern
