// Accounting of unhandled interrupts: a line that keeps interrupting while no handler claims
// it is disabled, so that it cannot hold a CPU in interrupt handling.
#include "base/log.h"
#include "irq_time/irq/irq_action.h"
#include "irq_time/time/tick.h"

namespace kern {

u8 irq_spurious_detector_off;

namespace {
constexpr u32 check_every = 100000;
constexpr u32 unhandled_limit = 99900;
constexpr u32 window_ticks = 10;
s32 bad_result_reports = 100;
}  // namespace

void irq_unhandled_note(u32 irq, irq_descriptor* d, int result) {
    if (result > 3) {
        if (__atomic_fetch_sub(&bad_result_reports, 1, __ATOMIC_RELAXED) > 0) {
            log_printf(KERN_ERR "interrupt %u: bad handler result %d\n", irq, result);
            dump_call_stack();
        }
        return;
    }
    if (result == irq_none) {
        u32 now = u32(tick_count_read());
        if (s32(now - d->last_unhandled) > s32(window_ticks)) d->unhandled = 1;
        else d->unhandled++;
        d->last_unhandled = now;
    }
    if (++d->count < check_every) return;
    d->count = 0;
    if (d->unhandled > unhandled_limit) {
        log_printf(KERN_EMERG "interrupt %u: nobody cared; disabling it\n", irq);
        dump_call_stack();
        // Depth and chip state belong to the line's lock: a disable or enable may run beside.
        u32 flags = spinlock_acquire_irqsave(&d->lock);
        d->internal_state |= irqi_spurious_disabled;
        d->depth++;
        irq_chip_disable(d);
        spinlock_release_irqrestore(&d->lock, flags);
    }
    d->unhandled = 0;
}

}  // namespace kern
