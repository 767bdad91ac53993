// Suspend and resume of interrupt lines.
#include "irq_time/irq/irq_suspend.h"

#include "base/log.h"
#include "base/spinlock.h"
#include "irq_time/irq/irq_action.h"

namespace kern {

namespace {

// Walks the allocated lines to disable them before suspend, check them at the last step and enable
// them again afterwards. Suspend state lives in each descriptor's internal_state, where the
// pending bit tells both the check and the resume that an interrupt came meanwhile.
template <typename Fn>
void each_line(Fn fn) {
    for (u32 irq = irq_next_allocated(0); irq < irq_number_count; irq = irq_next_allocated(irq + 1))
        if (irq_descriptor* d = irq_descriptor_of(irq)) fn(irq, d);
}

const char* first_name(const irq_descriptor* d) {
    return d->actions && d->actions->name ? d->actions->name : "(no action)";
}

void resume(bool early) {
    each_line([early](u32 irq, irq_descriptor* d) {
        spinlock_irqsave_guard g(d->lock);
        bool is_early = d->actions && (d->actions->flags & irqf_early_resume);
        // Skips only this line. A line without actions counts as late, so each line belongs to
        // exactly one of the two passes.
        if (is_early != early) return;
        if (d->internal_state & irqi_pending)
            log_printf(KERN_INFO "interrupt %u (%s) came while suspended\n", irq, first_name(d));
        irq_line_enable_locked(d, true);
    });
}

}  // namespace

void irq_lines_suspend() {
    each_line([](u32, irq_descriptor* d) {
        spinlock_irqsave_guard g(d->lock);
        irq_line_disable_locked(d, true);
    });
    // The second pass runs without the descriptor lock, because a handler being waited for may
    // need it to finish.
    each_line([](u32 irq, irq_descriptor* d) {
        if (d->internal_state & irqi_suspended) irq_wait_handlers_done(irq);
    });
}

void irq_lines_resume_early() { resume(true); }
void irq_lines_resume() { resume(false); }

int irq_wakeup_pending_check() {
    int result = 0;
    each_line([&result](u32 irq, irq_descriptor* d) {
        // After one refusal the remaining lines are left untouched.
        if (result) return;
        spinlock_irqsave_guard g(d->lock);
        if (irqd_test(d, irqd_wakeup_armed)) {
            if (d->internal_state & irqi_pending) {
                log_printf(KERN_INFO "interrupt %u (%s) pending on a wake-up line: suspend refused\n", irq,
                           first_name(d));
                result = -ebusy;
            }
        } else if ((d->internal_state & irqi_suspended) && d->chip && (d->chip->flags & irqchip_mask_on_suspend)) {
            // Armed wake-up lines never get here, so they stay able to signal.
            irq_chip_mask(d);
        }
    });
    return result;
}

}  // namespace kern
