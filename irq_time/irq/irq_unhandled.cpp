// Accounting of unhandled interrupts: a line that keeps interrupting while no handler claims
// it is switched off, so that it cannot hold a CPU in interrupt handling, and from then on
// its handlers are polled from a timer. On request, an unhandled interrupt also makes this
// CPU run the shared handlers of every other line, in case the device's interrupt was
// routed to the wrong one.
//
//   run result -> note -+- 0:   unhandled window -> (fix-up mode 1 or 2) search other lines
//                       +- 1,3: (fix-up mode 2, line 0 or poll-able first action) search
//                       +- every 100000: more than 99900 unhandled -> switched off, poll timer
#include "base/hw.h"
#include "base/lib/boot_option.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/percpu.h"
#include "base/init_calls.h"
#include "irq_time/irq/irq_action.h"
#include "irq_time/time/tick.h"
#include "sched/rcu/rcu.h"
#include "services/symbol_table.h"

namespace kern {

u8 irq_debug_off;
u32 irq_fixup_mode = irq_fixup_none;
u32 irq_poll_active;
s32 irq_poll_cpu = -1;
wheel_timer irq_spurious_timer;
s32 irq_bad_report_budget = irq_bad_report_start;

namespace {

// Takes one report from the budget; never below 0, so a storm of bad results cannot wrap it.
bool bad_report_take() {
    s32 left = __atomic_load_n(&irq_bad_report_budget, __ATOMIC_RELAXED);
    while (left > 0)
        if (__atomic_compare_exchange_n(&irq_bad_report_budget, &left, left - 1, false, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED))
            return true;
    return false;
}

// Only the CPU that raises the count from 0 searches or polls; the others skip theirs.
bool poll_claim() {
    if (__atomic_fetch_add(&irq_poll_active, 1, __ATOMIC_ACQUIRE) != 0) return false;
    __atomic_store_n(&irq_poll_cpu, this_cpu_id(), __ATOMIC_RELAXED);
    return true;
}
void poll_release() { __atomic_fetch_sub(&irq_poll_active, 1, __ATOMIC_RELEASE); }

// One try of a line found by number; the lookup and the try inside a read section, so the
// descriptor cannot be freed under it, and with interrupts off (a handler thread searches
// with them on).
int try_number(u32 irq, bool force, bool only_switched_off) {
    int r = 0;
    irq_guard g;
    rcu_reader_enter();
    irq_descriptor* d = irq_descriptor_of(irq);
    if (d && (!only_switched_off || (__atomic_load_n(&d->internal_state, __ATOMIC_RELAXED) & irqi_spurious_disabled)))
        r = irq_try_one_other(d, force);
    rcu_reader_exit();
    return r;
}

// Every other line from 1 up (line 0 is the timer); 1 when one of them had handled it.
int misrouted_search(u32 irq) {
    int found = 0;
    if (poll_claim()) {
        for (u32 i = 1; i < irq_number_count; i++)
            if (i != irq && try_number(i, false, false)) found = 1;
    }
    poll_release();
    return found;
}

void handler_print(const char* what, uptr fn) {
    char name[symbol_format_size];
    symbol_format_with_offset(name, fn);
    log_printf(KERN_ERR "  %s [<%08x>] %s\n", what, u32(fn), name);
}

void poll_timer_rearm() { timer_modify(&irq_spurious_timer, u32(tick_count_read()) + irq_spurious_window_ticks); }

}  // namespace

int irq_try_one_other(irq_descriptor* d, bool force) {
    int handled = 0;
    spinlock_acquire(&d->lock);
    irq_action* a = d->actions;
    if (d->status & (irqs_per_cpu | irqs_nested_thread)) goto out;
    if (irqd_test(d, irqd_disabled) && !force) goto out;
    // Only shared lines can hold a handler for somebody else's device; a timer is never polled.
    if (!a || (a->flags & (irqf_shared | irqf_timer)) != irqf_shared) goto out;
    if (irqd_test(d, irqd_in_progress)) {
        d->internal_state |= irqi_pending;  // the CPU running it goes round once more
        goto out;
    }
    d->internal_state |= irqi_polling;
    do {
        if (irq_event_handle(d) == irq_handled) handled = 1;
    } while ((d->internal_state & irqi_pending) && d->actions);
    d->internal_state &= ~irqi_polling;
out:
    spinlock_release(&d->lock);
    return handled;
}

void irq_unhandled_report(u32 irq, irq_descriptor* d, int result) {
    if (u32(result) > 3)
        log_printf(KERN_ERR "interrupt %u: bad handler result %d\n", irq, result);
    else
        log_printf(KERN_ERR "interrupt %u: nobody handled it\n", irq);
    dump_call_stack();
    log_printf(KERN_ERR "handlers of interrupt %u:\n", irq);
    u32 flags = spinlock_acquire_irqsave(&d->lock);
    for (irq_action* a = d->actions; a; a = a->next) {
        handler_print("handler", uptr(a->primary));
        if (a->thread_fn) handler_print("thread", uptr(a->thread_fn));
    }
    spinlock_release_irqrestore(&d->lock, flags);
}

void irq_unhandled_note(u32 irq, irq_descriptor* d, int result) {
    // The poller's own runs say nothing about the line; a woken thread reports its result.
    if ((d->internal_state & irqi_polling) || result == irq_wake_thread) return;
    // Handler results are 0..3; anything else (negative ones too) is a bad handler.
    if (u32(result) > 3) {
        if (bad_report_take()) irq_unhandled_report(irq, d, result);
        return;
    }
    if (result == irq_none) {
        u32 now = u32(tick_count_read());
        if (s32(now - d->last_unhandled) > s32(irq_spurious_window_ticks)) d->unhandled = 1;
        else d->unhandled++;
        d->last_unhandled = now;
        // An interrupt another line's handler took does not count against this one.
        if (irq_fixup_mode != irq_fixup_none) d->unhandled -= u32(misrouted_search(irq));
    } else if (irq_fixup_mode == irq_fixup_aggressive) {
        irq_action* first = __atomic_load_n(&d->actions, __ATOMIC_RELAXED);
        if (irq == 0 || (first && (first->flags & irqf_irqpoll))) misrouted_search(irq);
    }
    if (++d->count < irq_spurious_check_every) return;
    d->count = 0;
    if (d->unhandled > irq_spurious_unhandled_limit) {
        irq_unhandled_report(irq, d, result);
        log_printf(KERN_EMERG "interrupt %u: switched off; its handlers are polled from now on\n", irq);
        // Depth and chip state belong to the line's lock: a disable or enable may run beside.
        u32 flags = spinlock_acquire_irqsave(&d->lock);
        d->internal_state |= irqi_spurious_disabled;
        d->depth++;
        irq_chip_disable(d);
        spinlock_release_irqrestore(&d->lock, flags);
        poll_timer_rearm();
    }
    d->unhandled = 0;
}

void irq_spurious_poll_timer(u32) {
    if (poll_claim()) {
        for (u32 i = 1; i < irq_number_count; i++) try_number(i, true, true);
    }
    poll_release();
    // Once a line was switched off the poll runs for good: it is only re-enabled by a new
    // shared handler, which does not stop the timer.
    poll_timer_rearm();
}

int irq_spurious_setup() {
    wheel_timer_init(&irq_spurious_timer);
    irq_spurious_timer.callback = irq_spurious_poll_timer;
    irq_spurious_timer.data = 0;
    return 0;
}
KERN_INIT_CALL(irq_spurious_setup);

int irq_debug_off_param(const char*) {
    irq_debug_off = 1;
    log_printf(KERN_INFO "unhandled-interrupt detection switched off\n");
    return 1;
}

// "irq.nodetect" switches the detector off; "irq.fixup=unhandled" searches other lines after
// an unhandled interrupt, "irq.fixup=always" also after handled ones of line 0 and of lines
// that allow it.
void irq_spurious_options_parse(const char* line, size_t max) {
    if (boot_option_present(line, max, "irq.nodetect")) irq_debug_off_param(nullptr);
    u32 len = 0;
    const char* v = boot_option_value(line, max, "irq.fixup", &len);
    if (!v) return;
    if (len == 9 && !memcmp(v, "unhandled", 9)) {
        irq_fixup_mode = irq_fixup_unhandled;
        log_printf(KERN_INFO "misrouted interrupts: other lines searched after an unhandled one\n");
    } else if (len == 6 && !memcmp(v, "always", 6)) {
        irq_fixup_mode = irq_fixup_aggressive;
        log_printf(KERN_INFO "misrouted interrupts: other lines searched after unhandled and polled ones\n");
    } else {
        log_printf(KERN_NOTICE "irq.fixup=%.*s: neither \"unhandled\" nor \"always\"; ignored\n",
                   int(len < 32 ? len : 32), v);
    }
}

}  // namespace kern
