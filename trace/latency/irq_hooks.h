#pragma once
// The interrupt-state and preemption hooks of the latency tracers. Every change of the
// interrupt flag runs one (the base layer's wrappers call them: irqs_off_hook right after an
// instruction that disables interrupts, irqs_on_hook right before one that may enable them),
// and the preemption count calls the preemption pair where it leaves and returns to zero.
// While no latency tracer runs, a hook costs one load and test of irqsoff_trace_type; the
// work is out of line, and takes its caller from its own return address.
//
// This header is included by base/hw.h: it may use nothing but base/types.h.
#include "base/types.h"

namespace kern {

// Which sections are timed: 2 interrupts-off, 4 preemption-off, 6 either; 0 while no latency
// tracer runs.
constexpr u32 irqsoff_type_irqs = 2, irqsoff_type_preempt = 4;
extern u32 irqsoff_trace_type;

// Out of line: a section starts (ends) at the caller's return address.
void irqs_off_hook_slow();
void irqs_on_hook_slow();
void preempt_off_hook_slow();
void preempt_on_hook_slow();

inline u32 irqsoff_trace_type_read() { return __atomic_load_n(&irqsoff_trace_type, __ATOMIC_RELAXED); }

__attribute__((always_inline)) inline void irqs_off_hook() {
    if (kern_unlikely(irqsoff_trace_type_read())) irqs_off_hook_slow();
}
__attribute__((always_inline)) inline void irqs_on_hook() {
    if (kern_unlikely(irqsoff_trace_type_read())) irqs_on_hook_slow();
}

// The same with explicit addresses: a section begins or ends at caller.
void irqoff_section_begin(uptr caller);
void irqoff_section_end(uptr caller);
void preempt_off_hook(uptr address, uptr caller);
void preempt_on_hook(uptr address, uptr caller);

// Ends (starts again) the running section around work that must not count: the idle sleep.
void irqoff_latency_pause();
void irqoff_latency_resume();

// Soft-interrupt state hooks and the state history: nothing to do here.
inline void soft_interrupts_on_stub() {}
inline void soft_interrupts_off_stub() {}
inline void irq_state_history_print() {}

}  // namespace kern
