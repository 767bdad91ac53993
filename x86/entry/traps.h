#pragma once
// Processor exceptions: one handler per vector, the common ending that signals the task or
// fixes up / reports a kernel fault, and the fatal-error report.
#include "base/types.h"
#include "x86/entry/register_frame.h"

namespace kern {

struct task_record;
struct thread_record;
struct signal_info_record;

using trap_handler_fn = void (*)(register_frame* frame, u32 error);

void trap_divide_error(register_frame* f, u32 error);
void trap_debug(register_frame* f, u32 error);
void trap_nmi(register_frame* f, u32 error);
void trap_breakpoint(register_frame* f, u32 error);
void trap_overflow(register_frame* f, u32 error);
void trap_bounds(register_frame* f, u32 error);
void trap_invalid_opcode(register_frame* f, u32 error);
void trap_device_not_available(register_frame* f, u32 error);
void trap_double_fault(register_frame* f, u32 error);
void trap_coprocessor_overrun(register_frame* f, u32 error);
void trap_invalid_tss(register_frame* f, u32 error);
void trap_segment_not_present(register_frame* f, u32 error);
void trap_stack_segment(register_frame* f, u32 error);
void trap_general_protection(register_frame* f, u32 error);
void trap_page_fault(register_frame* f, u32 error);
void trap_spurious_15(register_frame* f, u32 error);
void trap_x87_error(register_frame* f, u32 error);
void trap_alignment_check(register_frame* f, u32 error);
void trap_simd_error(register_frame* f, u32 error);
void trap_iret_error(register_frame* f, u32 error);
void trap_math_error_core(register_frame* f, u32 error, u32 vector);

// The handler of each of the 32 exception vectors (the entry stubs call through it).
extern trap_handler_fn const trap_table[32];
void trap_dispatch(u32 vector, register_frame* f, u32 error);

// The common ending of a trap: a signal for a user-mode trap, the fix-up or the fatal report
// for a kernel one.
void trap_signal_send(u32 vector, int signal, const char* text, register_frame* f, u32 error,
                      signal_info_record* info);
// Resumes a kernel fault at its exception-table fix-up; false when there is none.
bool exception_fixup_apply(register_frame* f);

// The fatal-event chain, run first by every trap: a member returning fatal_event_stop
// suppresses the trap's further handling.
constexpr u32 fatal_event_trap = 8;
// Run by the fatal-error report once its registers are printed.
constexpr u32 fatal_event_die = 1;
constexpr int fatal_event_stop = 0x8001;
struct fatal_event_args {
    const char* text;
    register_frame* frame;
    u32 error;
    u32 vector;
    int signal;
};
struct fatal_event_block {
    int (*call)(fatal_event_block* self, u32 event, fatal_event_args* args);
    fatal_event_block* next;
};
void fatal_event_register(fatal_event_block* b);
void fatal_event_unregister(fatal_event_block* b);
int fatal_event_notify(u32 event, const char* text, register_frame* f, u32 error, u32 vector, int signal);

// x87_exception_seen is set whenever vector 16 is taken.
extern u8 x87_exception_seen;
extern u32 stack_words_to_print;
extern u32 code_bytes_to_print;

// Fatal reports.
void fatal_error_report(const char* text, register_frame* f, u32 error);
void fatal_registers_show(register_frame* f);
void registers_show(register_frame* f, bool all);
void registers_and_trace_show(register_frame* f);
void task_stack_show(task_record* t, u32 sp);
void stack_show_with_level(task_record* t, register_frame* f, u32 sp, u32 bp, const char* level);
void call_trace_show_with_level(task_record* t, register_frame* f, u32 sp, u32 bp, const char* level);
int bug_address_valid(u32 addr);
// The code of the double-fault task: spins for good once the report is out, unless the test
// hook below lets the interrupted task go on.
void double_fault_report();

// Tests: when set, the end of a fatal report calls this instead of stopping; true resumes the
// interrupted code (the hook moved the frame's ip somewhere safe).
extern bool (*fatal_report_test_hook)(register_frame* f, const char* text);

// What a report prints when something provides it (null until then): the name of a code
// address (false: none, the address is printed), firmware identification strings by index,
// and the system's release and version texts.
extern bool (*symbol_text_lookup)(u32 addr, char* buf, u32 size);
extern const char* (*firmware_ident_text)(u32 index);
extern const char* system_release_text;
extern const char* system_version_text;
void registers_header_show();

// Tests: when set, the double-fault report ends by calling this with the interrupted task's
// task-state segment (0 when it could not be found); true returns from the double-fault task
// into that task (the hook made its saved state safe to resume).
extern bool (*double_fault_test_hook)(u32 tss);

// Raw code bytes of a report: reads one byte without servicing faults (0 or -14).
using byte_reader_fn = int (*)(u32 addr, u8* out);
// Formats the code line around ip into buf; returns the number of bytes shown.
u32 code_bytes_format(u32 ip, u32 count, byte_reader_fn read, char* buf, u32 size);

// The generic stack walker.
struct stack_walk_ops {
    void (*address)(void* data, u32 addr, int reliable);
    int (*stack)(void* data, const char* name);
    u32 (*walk)(thread_record* t, u32 sp, u32 bp, const stack_walk_ops* ops, void* data, u32 end, int* depth);
};
void stack_frames_walk(task_record* t, register_frame* f, u32 sp, u32 bp, const stack_walk_ops* ops, void* data);
u32 context_stack_walk(thread_record* t, u32 sp, u32 bp, const stack_walk_ops* ops, void* data, u32 end, int* depth);
u32 context_stack_walk_frames(thread_record* t, u32 sp, u32 bp, const stack_walk_ops* ops, void* data, u32 end, int* depth);

}  // namespace kern
