// Disable and enable nesting of a line, wake-up arming, waiting for running handlers, and
// the per-CPU enable of per-CPU-cookie lines.
#include "base/hw.h"
#include "base/log.h"
#include "base/percpu.h"
#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "core/log/warn.h"
#include "irq_time/irq/irq_action.h"

namespace kern {

// Disables nest through depth, and the chip is touched only on the step from 0 to 1: two disables
// leave depth 2 after one chip call. The caller holds the descriptor lock.
void irq_line_disable_locked(irq_descriptor* d, bool suspend) {
    if (suspend) {
        // Leaves before both the suspended bit and the depth change, so the matching resume finds
        // no bit and normally leaves the depth alone too.
        if (!d->actions || (d->actions->flags & irqf_no_suspend)) return;
        d->internal_state |= irqi_suspended;
    }
    if (d->depth++ == 0) irq_chip_disable(d);
}

void irq_line_enable_locked(irq_descriptor* d, bool resume) {
    if (resume) {
        if (!(d->internal_state & irqi_suspended)) {
            if (!d->actions || !(d->actions->flags & irqf_force_resume)) return;
            // This line was never suspended but asks to be enabled on resume anyway. The extra
            // count balances the one taken off below: depth 0 becomes 1, and the chip is enabled.
            d->depth++;
        }
        d->internal_state &= ~irqi_suspended;
    }
    switch (d->depth) {
    case 0:
        KERN_WARN_IF_FMT(true, "unbalanced enable of interrupt %u\n", d->number);
        break;
    case 1:
        // At depth 1 with the suspended bit set, the one remaining disable belongs to suspend. An
        // ordinary enable must not undo it, so it warns and leaves the depth at 1.
        if (d->internal_state & irqi_suspended) {
            KERN_WARN_IF_FMT(true, "unbalanced enable of interrupt %u\n", d->number);
            break;
        }
        d->status |= irqs_no_probe;
        irq_chip_enable(d);
        // Flow handlers such as the edge one mark an interrupt pending when it comes on a disabled
        // line. The check follows the chip enable, so a resend meets a line that can deliver.
        irq_resend_check(d, d->number);
        d->depth = 0;
        break;
    default:
        d->depth--;
    }
}

// Returns without waiting, so a handler already running on another CPU may still be going
// afterwards.
int irq_line_disable_nowait(u32 irq) {
    u32 flags = 0;
    irq_descriptor* d = irq_descriptor_lock(irq, &flags, true, irq_lock_check);
    if (!d) return -einval;
    irq_line_disable_locked(d, false);
    irq_descriptor_unlock(d, flags, true);
    return 0;
}

// Must not be called from the line's own handler: the wait ends only when the in-progress bit
// clears, which happens after that handler returns. It may also sleep while threads are active.
void irq_line_disable(u32 irq) {
    if (!irq_line_disable_nowait(irq)) irq_wait_handlers_done(irq);
}

void irq_line_enable(u32 irq) {
    u32 flags = 0;
    irq_descriptor* d = irq_descriptor_lock(irq, &flags, true, irq_lock_check);
    if (!d) return;
    if (KERN_WARN_IF_FMT(!d->chip, "enable of interrupt %u without a chip\n", irq)) {
        irq_descriptor_unlock(d, flags, true);
        return;
    }
    irq_line_enable_locked(d, false);
    irq_descriptor_unlock(d, flags, true);
}

void irq_wait_handlers_done(u32 irq) {
    irq_descriptor* d = irq_descriptor_of(irq);
    if (!d) return;
    bool busy;
    // Spins without the lock, which the finishing handler needs to clear the bit, then looks again
    // under it. If a new interrupt has started in between, the loop goes round once more.
    do {
        while (__atomic_load_n(&d->state, __ATOMIC_ACQUIRE) & irqd_in_progress) cpu_relax();
        u32 flags = spinlock_acquire_irqsave(&d->lock);
        busy = irqd_test(d, irqd_in_progress);
        spinlock_release_irqrestore(&d->lock, flags);
    } while (busy);
    if (!__atomic_load_n(&d->active_threads, __ATOMIC_ACQUIRE)) return;
    wait_entry_record e;
    wait_entry_init(&e, current_task(), wake_entry_and_unlink);
    for (;;) {
        // Queues the task and sets its state before the count is tested. In the other order, a
        // wake-up between test and sleep would be lost and the task could sleep on.
        wait_entry_prepare(&d->thread_waitq, &e, task_uninterruptible);
        if (!__atomic_load_n(&d->active_threads, __ATOMIC_ACQUIRE)) break;
        run_scheduler();
    }
    wait_entry_finish(&d->thread_waitq, &e);
}

int irq_wake_set(u32 irq, bool on) {
    u32 flags = 0;
    irq_descriptor* d = irq_descriptor_lock(irq, &flags, true, irq_lock_check);
    if (!d) return -einval;
    auto set_wake = [d](u32 state) -> int {
        // A chip that needs no call counts as success, so depth and armed bit are still kept; one
        // that lacks the operation gives -enxio.
        if (d->chip->flags & irqchip_skip_set_wake) return 0;
        if (!d->chip->set_wake) return -enxio;
        return d->chip->set_wake(d, state);
    };
    int r = 0;
    if (on) {
        // Nests like disable: two arms and two disarms make one chip call each way, at the first
        // and the last.
        if (d->wake_depth++ == 0) {
            r = set_wake(1);
            // A refusal puts the depth back to 0, so the next arm asks the chip again; a refused
            // disarm likewise returns to 1 and stays armed.
            if (r) d->wake_depth = 0;
            else irqd_set(d, irqd_wakeup_armed);
        }
    } else if (d->wake_depth == 0) {
        KERN_WARN_IF_FMT(true, "unbalanced wake disable of interrupt %u\n", irq);
    } else if (--d->wake_depth == 0) {
        r = set_wake(0);
        if (r) d->wake_depth = 1;
        else irqd_clear(d, irqd_wakeup_armed);
    }
    irq_descriptor_unlock(d, flags, true);
    return r;
}

int irq_line_can_share(u32 irq, u32 flags) {
    irq_descriptor* d = irq_descriptor_of(irq);
    if (!d || (d->status & irqs_no_request) || !d->actions) return 0;
    // Yields 1 only if both the request and the first action carry irqf_shared. A line without
    // actions answers 0 above.
    return (flags & d->actions->flags & irqf_shared) ? 1 : 0;
}

void irq_percpu_enable(u32 irq, u32 type) {
    u32 flags = 0;
    irq_descriptor* d = irq_descriptor_lock(irq, &flags, false, irq_lock_check | irq_lock_check_percpu_cookie);
    if (!d) return;
    // Keeps the four trigger bits, so 0x14 becomes 4, level high. Zero skips the trigger change
    // and leaves the current setting.
    type &= irqs_type_mask;
    if (type) {
        int r = irq_trigger_set_locked(d, irq, type);
        if (r) {
            KERN_WARN_IF_FMT(true, "per-CPU interrupt %u: trigger type refused\n", irq);
            irq_descriptor_unlock(d, flags, false);
            return;
        }
    }
    // Acts on the calling CPU alone, so each CPU that wants the line must make the call itself.
    irq_percpu_chip_enable(d, this_cpu_id());
    irq_descriptor_unlock(d, flags, false);
}

void irq_percpu_disable(u32 irq) {
    u32 flags = 0;
    irq_descriptor* d = irq_descriptor_lock(irq, &flags, false, irq_lock_check | irq_lock_check_percpu_cookie);
    if (!d) return;
    irq_percpu_chip_disable(d, this_cpu_id());
    irq_descriptor_unlock(d, flags, false);
}

}  // namespace kern
