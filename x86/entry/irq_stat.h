#pragma once
// Per-CPU interrupt statistics of the processor layer. The first word is the pending mask of
// the soft interrupts (it lives here so one per-CPU line holds the hottest interrupt state).
#include "base/percpu.h"
#include "base/types.h"

namespace kern {

struct irq_stat_record {
    u32 deferred_irq_pending_mask;
    u32 nmi_count;
    u32 apic_timer_irqs;
    u32 spurious_irqs;
    u32 icr_read_retries;
    u32 platform_ipis;
    u32 perf_irqs;
    u32 irq_work_irqs;
    u32 resched_ipis;
    u32 call_function_ipis;
    u32 tlb_flush_ipis;
    u32 thermal_irqs;
    u32 threshold_irqs;
};
static_assert(sizeof(irq_stat_record) == 13 * 4);
static_assert(offsetof(irq_stat_record, deferred_irq_pending_mask) == 0);

extern KERN_PERCPU(irq_stat_record, irq_stat);
extern KERN_PERCPU(u32, machine_check_event_count);
extern KERN_PERCPU(u32, machine_check_poll_count);
extern u32 irq_error_count;
extern u32 irq_misrouted_count;

// The platform IPI's callback (none: the vector is unused and not listed).
extern void (*platform_ipi_callback)();

// Text output of the listing: the interrupt listing passes its own printer.
struct irq_stats_printer {
    void* data;
    int (*print)(void* data, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};
void irq_stats_arch_show(const irq_stats_printer* out, int width);
u64 irq_stats_arch_cpu_sum(int cpu);
u64 irq_stats_arch_global_sum();

}  // namespace kern
