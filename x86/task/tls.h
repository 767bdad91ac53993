#pragma once
// The three TLS descriptors of each task (GDT entries 6-8, selectors 0x33, 0x3b, 0x43), their
// system calls and register set, and the single-step and branch-step control of tracers.
#include "base/types.h"
#include "x86/task/user_desc.h"

namespace kern {

struct task_record;
struct register_frame;

constexpr u32 tls_first_entry = 6;
constexpr u32 tls_last_entry = 8;
constexpr u32 tls_regset_bytes = 48;

void tls_descriptor_load(task_record* t, u32 first, const user_desc_record* records, u32 count);
// Empties the three entries (and this CPU's copies when t is running).
void tls_descriptors_clear(task_record* t);
void tls_descriptor_to_user_form(user_desc_record* out, u32 entry, u64 d);
int tls_descriptor_set(task_record* t, s32 entry, uptr user_record, bool search);
int tls_descriptor_get(task_record* t, s32 entry, uptr user_record);
int thread_area_set_call(uptr user_record);
int thread_area_get_call(uptr user_record);

int tls_regset_active(task_record* t);
int tls_regset_get(task_record* t, u32 pos, u32 count, void* kbuf, void* ubuf);
int tls_regset_set(task_record* t, u32 pos, u32 count, const void* kbuf, const void* ubuf);

// flag_word bit: the frame's trap flag was set by stepping, not by the program.
constexpr u32 tif_forced_tf = 24;
constexpr u32 eflags_tf = 0x100;

register_frame* task_user_frame(task_record* t);
// The linear address of the frame's ip, or (uptr)-1 for an LDT selector past the table.
uptr ip_to_linear_address(task_record* t, const register_frame* f);
void single_step_enable(task_record* t);
void branch_step_enable(task_record* t);
void single_step_disable(task_record* t);

}  // namespace kern
