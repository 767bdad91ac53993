#pragma once
// The per-CPU hard-interrupt and soft-interrupt stacks (8 KB each, a thread_record at the
// base like a kernel stack) and the dispatch of one interrupt onto them.
#include "base/percpu.h"
#include "x86/entry/register_frame.h"
#include "x86/task/thread.h"

namespace kern {

struct irq_descriptor;

extern KERN_PERCPU(thread_record*, irq_stack_base);
extern KERN_PERCPU(thread_record*, deferred_work_stack_base);
extern KERN_PERCPU(register_frame*, irq_register_frame);
extern u8 panic_on_stack_overflow;

// Gives a CPU its two stacks (start-up).
void irq_stacks_setup(int cpu);
// Where the hard-interrupt and the soft-interrupt stacks of every CPU lie: two ranges,
// [start, end) each, in the zeroed data.
void irq_stacks_ranges(uptr start[2], uptr end[2]);

// 1 when the number has a descriptor (its flow handler ran), 0 when not.
int irq_dispatch_on_irq_stack(u32 irq, register_frame* frame);
void deferred_work_run_on_irq_stack();
void irq_stack_overflow_report();

// Fewer than 1024 bytes left above the thread record of the stack holding sp.
inline bool irq_stack_nearly_full(uptr sp) {
    return (sp & (kernel_stack_size - 1)) < 1024 + sizeof(thread_record);
}

// Runs fn(arg) with the stack pointer at top, and comes back to the current stack.
void call_on_stack(void (*fn)(void*), void* arg, uptr top);

// Logs an interrupt vector nobody handles (rate-limited) and acknowledges it at the local
// interrupt controller.
void unexpected_irq_ack(u32 vector);
// The local interrupt controller's end-of-interrupt write; none until its driver installs one.
extern void (*local_irq_controller_eoi)();

void platform_ipi_handler(register_frame* frame);

// The legacy timer interrupt's handler when the system-wide clock-event device runs from
// another source: runs that device's event handler; always 1 (handled).
struct clock_event_unit;
extern clock_event_unit* global_clock_event_ptr;
int timer_interrupt_forward(u32 irq, void* device);
// The address a profiling tick charges for the interrupted frame.
u32 profiling_sample_pc(const register_frame* frame);

}  // namespace kern
