// Flow handlers: for one interrupt of a line, the order of acknowledge, mask, unmask and end
// of interrupt around the line's handlers. Each runs with interrupts off and takes the
// descriptor lock without saving them; the lock is dropped while the handlers run and the
// in-progress bit keeps other CPUs out meanwhile.
#include "base/hw.h"
#include "base/log.h"
#include "base/percpu.h"
#include "core/kernel/soft_interrupt.h"
#include "core/log/warn.h"
#include "irq_time/irq/irq_action.h"
#include "irq_time/irq/irq_trace.h"
#include "x86/entry/irq_stack.h"

namespace kern {

void irq_count_this_cpu(irq_descriptor* d) {
    if (d->percpu_counts) (*this_cpu_ptr(d->percpu_counts))++;
    this_cpu(cpu_interrupt_stats).hard_irqs++;
}

int irq_event_handle(irq_descriptor* d) {
    d->internal_state &= ~irqi_pending;
    irqd_set(d, irqd_in_progress);
    spinlock_release(&d->lock);
    int r = irq_action_chain_run(d, d->actions);
    spinlock_acquire(&d->lock);
    irqd_clear(d, irqd_in_progress);
    return r;
}

namespace {

bool no_actions_or_disabled(const irq_descriptor* d) {
    return !d->actions || irqd_test(d, irqd_disabled);
}

// The line is in progress elsewhere: wait for it only when the spurious poller owns it.
bool poll_check(irq_descriptor* d) {
    if (!(d->internal_state & irqi_polling)) return false;
    if (__atomic_load_n(&irq_poll_cpu, __ATOMIC_RELAXED) == this_cpu_id()) {
        KERN_WARN_ONCE_IF_FMT(true, "interrupt %u polled on this CPU\n", d->number);
        return false;
    }
    do {
        spinlock_release(&d->lock);
        while (__atomic_load_n(&d->state, __ATOMIC_RELAXED) & irqd_in_progress) cpu_relax();
        spinlock_acquire(&d->lock);
    } while (irqd_test(d, irqd_in_progress));
    return !no_actions_or_disabled(d);
}

bool busy_elsewhere(irq_descriptor* d) { return irqd_test(d, irqd_in_progress) && !poll_check(d); }

void start_count(irq_descriptor* d) {
    d->internal_state &= ~(irqi_replay | irqi_waiting);
    irq_count_this_cpu(d);
}

ratelimit_state bad_rs = KERN_RATELIMIT_INIT(5 * 100, 10);

}  // namespace

void irq_flow_simple(u32, irq_descriptor* d) {
    spinlock_acquire(&d->lock);
    if (!busy_elsewhere(d)) {
        start_count(d);
        if (!no_actions_or_disabled(d)) irq_event_handle(d);
    }
    spinlock_release(&d->lock);
}

void irq_flow_level(u32, irq_descriptor* d) {
    spinlock_acquire(&d->lock);
    irq_chip_mask_ack(d);
    if (!busy_elsewhere(d)) {
        start_count(d);
        if (!no_actions_or_disabled(d)) {
            irq_event_handle(d);
            irq_line_unmask_if_idle(d);  // a one-shot line is unmasked by its last thread
        }
    }
    spinlock_release(&d->lock);
}

// Edges that come on another CPU while this one runs the handlers are recorded as pending
// (and the line masked) there; this CPU then unmasks and runs another pass.
void irq_flow_edge(u32, irq_descriptor* d) {
    spinlock_acquire(&d->lock);
    d->internal_state &= ~(irqi_replay | irqi_waiting);
    if ((no_actions_or_disabled(d) || irqd_test(d, irqd_in_progress)) && !poll_check(d)) {
        d->internal_state |= irqi_pending;
        irq_chip_mask_ack(d);
        spinlock_release(&d->lock);
        return;
    }
    irq_count_this_cpu(d);
    if (d->chip->ack) d->chip->ack(d);
    do {
        if (!d->actions) {
            irq_chip_mask(d);
            break;
        }
        if ((d->internal_state & irqi_pending) && !irqd_test(d, irqd_disabled) && irqd_test(d, irqd_masked))
            irq_chip_unmask(d);
        irq_event_handle(d);
    } while ((d->internal_state & irqi_pending) && !irqd_test(d, irqd_disabled));
    spinlock_release(&d->lock);
}

void irq_flow_eoi(u32, irq_descriptor* d) {
    spinlock_acquire(&d->lock);
    if (busy_elsewhere(d)) goto early;
    start_count(d);
    if (no_actions_or_disabled(d)) {
        d->internal_state |= irqi_pending;
        irq_chip_mask(d);
        goto early;
    }
    if (d->internal_state & irqi_oneshot) irq_chip_mask(d);
    irq_event_handle(d);
    if (d->internal_state & irqi_oneshot) irq_line_unmask_if_idle(d);
    if (d->chip->eoi) d->chip->eoi(d);
    spinlock_release(&d->lock);
    return;
early:
    if (!(d->chip->flags & irqchip_eoi_if_handled) && d->chip->eoi) d->chip->eoi(d);
    spinlock_release(&d->lock);
}

void irq_flow_percpu(u32, irq_descriptor* d) {
    irq_count_this_cpu(d);
    if (d->chip->ack) d->chip->ack(d);
    irq_action_chain_run(d, d->actions);
    if (d->chip->eoi) d->chip->eoi(d);
}

void irq_flow_percpu_cookie(u32 irq, irq_descriptor* d) {
    irq_count_this_cpu(d);
    if (d->chip->ack) d->chip->ack(d);
    if (const irq_action* a = d->actions) {
        tracepoint_fire(tracepoint_irq_handler_entry, irq, a);
        int r = a->primary(irq, this_cpu_ptr(static_cast<u8*>(a->percpu_cookie)));
        tracepoint_fire(tracepoint_irq_handler_exit, irq, a, r);
    }
    if (d->chip->eoi) d->chip->eoi(d);
}

// A line nobody claimed: report (rate-limited, so that a storm cannot keep the CPU in the
// log printer) and acknowledge.
void irq_bad_handler(u32 irq, irq_descriptor* d) {
    if (ratelimit_allow(&bad_rs, __func__)) {
        log_printf(KERN_ERR "unhandled interrupt %u: descriptor %p depth %u count %u unhandled %u\n",
                   irq, static_cast<void*>(d), d->depth, d->count, d->unhandled);
        log_printf(KERN_ERR "  flow %p chip %s action %p%s%s%s%s%s%s%s%s%s%s\n",
                   reinterpret_cast<void*>(d->flow_handler), d->chip ? d->chip->name : "none",
                   d->actions ? reinterpret_cast<void*>(d->actions->primary) : nullptr,
                   d->status & irqs_level ? " level" : "", d->status & irqs_per_cpu ? " per-cpu" : "",
                   d->status & irqs_no_probe ? " no-probe" : "",
                   d->status & irqs_no_request ? " no-request" : "",
                   d->status & irqs_no_thread ? " no-thread" : "",
                   d->status & irqs_no_auto_enable ? " no-auto-enable" : "",
                   d->internal_state & irqi_autodetect ? " autodetect" : "",
                   d->internal_state & irqi_replay ? " replay" : "",
                   d->internal_state & irqi_waiting ? " waiting" : "",
                   d->internal_state & irqi_pending ? " pending" : "");
    }
    irq_count_this_cpu(d);
    unexpected_irq_ack(irq);
}

void irq_nested_dispatch(u32 irq) {
    irq_descriptor* d = irq_descriptor_of(irq);
    if (!d) return;
    spinlock_acquire_irq(&d->lock);
    irq_count_this_cpu(d);
    irq_action* a = d->actions;
    if (!a || irqd_test(d, irqd_disabled)) {
        spinlock_release_irq(&d->lock);
        return;
    }
    irqd_set(d, irqd_in_progress);
    spinlock_release_irq(&d->lock);
    int r = a->thread_fn(irq, a->cookie);
    if (!irq_debug_off) irq_unhandled_note(irq, d, r);
    spinlock_acquire_irq(&d->lock);
    irqd_clear(d, irqd_in_progress);
    spinlock_release_irq(&d->lock);
}

}  // namespace kern
