#pragma once
// Process tracing: the tracer-tracee link, attach and detach, the stops a tracer resumes, and
// the requests of the tracing call. The machine's own requests (user area, register sets,
// debug registers) are the architecture handler's, which passes every other one here.
#include "base/types.h"

namespace kern {

struct task_record;

// trace_flags.
constexpr u32 trace_flag_traced = 0x1;
constexpr u32 trace_flag_capable = 0x4;
constexpr u32 trace_flag_seized = 0x10000;
constexpr u32 trace_options_shift = 3;
constexpr u32 trace_options_mask = 0x7f;
// User options.
constexpr u32 trace_option_syscall_good = 0x1;
constexpr u32 trace_option_fork = 0x2, trace_option_vfork = 0x4, trace_option_clone = 0x8;
constexpr u32 trace_option_exec = 0x10, trace_option_vfork_done = 0x20, trace_option_exit = 0x40;
// Events, in bits 8 to 15 of an event stop's exit code.
constexpr int trace_event_fork = 1, trace_event_vfork = 2, trace_event_clone = 3, trace_event_exec = 4,
              trace_event_vfork_done = 5, trace_event_exit = 6, trace_event_stop = 128;
inline bool trace_event_wanted(const task_record* t, int event);

// Requests.
enum : u32 {
    trace_req_trace_me = 0,
    trace_req_peek_text = 1,
    trace_req_peek_data = 2,
    trace_req_peek_user = 3,
    trace_req_poke_text = 4,
    trace_req_poke_data = 5,
    trace_req_poke_user = 6,
    trace_req_continue = 7,
    trace_req_kill = 8,
    trace_req_single_step = 9,
    trace_req_get_regs = 12,
    trace_req_set_regs = 13,
    trace_req_get_fp_regs = 14,
    trace_req_set_fp_regs = 15,
    trace_req_attach = 16,
    trace_req_detach = 17,
    trace_req_get_fpx_regs = 18,
    trace_req_set_fpx_regs = 19,
    trace_req_set_options_old = 21,
    trace_req_syscall = 24,
    trace_req_get_thread_area = 25,
    trace_req_set_thread_area = 26,
    trace_req_syscall_emu = 31,
    trace_req_syscall_emu_step = 32,
    trace_req_single_block = 33,
    trace_req_set_options = 0x4200,
    trace_req_get_event_message = 0x4201,
    trace_req_get_signal_info = 0x4202,
    trace_req_set_signal_info = 0x4203,
    trace_req_get_regset = 0x4204,
    trace_req_set_regset = 0x4205,
    trace_req_seize = 0x4206,
    trace_req_interrupt = 0x4207,
    trace_req_listen = 0x4208,
};

long trace_call(u32 request, s32 id, u32 address, u32 data);
long trace_request_generic(task_record* task, u32 request, u32 address, u32 data);
// The machine's requests; unknown ones go to trace_request_generic.
long trace_request_arch(task_record* task, u32 request, u32 address, u32 data);
// Stepping off and system-call emulation cleared, for a detach.
void trace_detach_cleanup_arch(task_record* task);

// Links, changed under task_list_lock held for writing.
void tracee_link(task_record* task, task_record* tracer);
void tracee_unlink(task_record* task);
int tracee_check_stopped(task_record* task, bool ignore_state);
int tracee_resume(task_record* task, u32 request, u32 signal);
bool tracee_detach_reap(task_record* tracer, task_record* task);
// Exit of a tracer: every task it traces is let go (the lock is dropped and taken again).
void tracer_exit_release(task_record* tracer);
// The traced half of a new task (fork's step): link it to the caller's tracer when asked.
void trace_fork_link(task_record* child, u32 clone_flags, int trace_event);

// Uses of a task's tracer breakpoint slots; the last put releases them.
int trace_breakpoint_use_get(task_record* task);
void trace_breakpoint_use_put(task_record* task);

// Block copies of a tracee's memory through a kernel buffer: bytes copied, -14 when the user
// side faults, -5 when nothing could be copied from or to the tracee.
long trace_memory_read(task_record* task, uptr address, uptr user_dest, u32 length);
long trace_memory_write(task_record* task, uptr address, uptr user_src, u32 length);

// Stops the running task for its tracer when it asked for the event (returns false when not).
bool trace_event_report(int event, u32 message);

inline bool task_traced(const task_record* t);

}  // namespace kern

#include "core/process/task_record.h"

namespace kern {
inline bool task_traced(const task_record* t) { return t->trace_flags & trace_flag_traced; }
// Whether the task traces nobody (a task that never went through fork's set-up has no list).
inline bool traces_nobody(const task_record* t) {
    return !t->traced_tasks.next || list_empty(&t->traced_tasks);
}
inline bool trace_event_wanted(const task_record* t, int event) {
    return t->trace_flags & (1u << (trace_options_shift + u32(event)));
}
}  // namespace kern
