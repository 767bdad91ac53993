#pragma once
// The preemption count: the nesting_count word of the running thread's record counts
// preemption levels, soft-interrupt disables (and the soft-interrupt work running),
// hard-interrupt and NMI depths. The thread may be preempted only while the word is 0.
#include "base/hw.h"
#include "base/sched_api.h"
#include "base/types.h"
#include "x86/task/thread.h"

namespace kern {

// Compiler barrier: the count must change before (after) the protected accesses.
inline void compiler_barrier() { asm volatile("" : : : "memory"); }

// Raw changes of the count; no reschedule check (preempt_add(preempt_active) marks entry
// through preemption).
// Where the count leaves zero (returns to it) the preemption-off tracer's hook runs; while
// that tracer is off this is one load and test.
inline void preempt_add(s32 units) {
    current_thread()->nesting_count += units;
    compiler_barrier();
    if (kern_unlikely(irqsoff_trace_type_read() & irqsoff_type_preempt) && current_thread()->nesting_count == units)
        preempt_off_hook_slow();
}
inline void preempt_sub(s32 units) {
    if (kern_unlikely(irqsoff_trace_type_read() & irqsoff_type_preempt) && current_thread()->nesting_count == units)
        preempt_on_hook_slow();
    compiler_barrier();
    current_thread()->nesting_count -= units;
}

inline s32 preempt_count() { return current_thread()->nesting_count; }

inline bool need_resched() { return thread_flag_test(current_thread(), tif_need_resched); }

inline void preempt_disable() { preempt_add(preempt_unit); }
// Re-enables preemption without looking at the reschedule flag (the caller reschedules soon).
inline void preempt_enable_no_resched() { preempt_sub(preempt_unit); }
inline void preempt_check_resched() {
    if (kern_unlikely(preempt_count() == 0 && need_resched())) resched_point();
}
inline void preempt_enable() {
    preempt_sub(preempt_unit);
    preempt_check_resched();
}

inline bool in_nmi() { return preempt_count() & nmi_unit; }
inline bool in_hardirq() { return preempt_count() & hardirq_mask; }
inline bool in_softirq() { return preempt_count() & softirq_mask; }        // running or disabled
inline bool in_serving_softirq() { return preempt_count() & softirq_unit; }
inline bool in_interrupt() { return preempt_count() & (nmi_unit | hardirq_mask | softirq_mask); }
// Sleeping and preemption are allowed: nothing held, not in an interrupt.
inline bool preemptible() { return (preempt_count() & ~preempt_active) == 0 && irqs_enabled(); }

// Soft interrupts held off; enabling runs those that became pending meanwhile.
inline void local_bh_disable() { preempt_add(softirq_disable_unit); }
void local_bh_enable();

// Preemption held off for a scope.
class preempt_guard {
public:
    preempt_guard() { preempt_disable(); }
    ~preempt_guard() { preempt_enable(); }
    preempt_guard(const preempt_guard&) = delete;
    preempt_guard& operator=(const preempt_guard&) = delete;
};

}  // namespace kern
