// Chip operations on a descriptor (its lock held), keeping the disabled and masked state bits
// in step with what the chip was told; and the software resend of a lost edge.
#include "base/lib/bitmap.h"
#include "base/hw.h"
#include "core/kernel/soft_interrupt.h"
#include "irq_time/irq/irq_action.h"

namespace kern {

namespace {

u32 resend_bitmap[bitmap_words(1024)];
void resend_run(u32);
deferred_job resend_job = {nullptr, 0, 0, resend_run, 0};

// Replays every marked line through its flow handler, interrupts off as on a real interrupt.
void resend_run(u32) {
    for (;;) {
        u32 irq = bitmap_first_set(resend_bitmap, irq_number_count);
        if (irq >= irq_number_count) break;
        if (!bit_test_and_clear(irq, resend_bitmap)) continue;
        irq_descriptor* d = irq_descriptor_of(irq);
        if (!d) continue;
        irq_guard g;
        d->flow_handler(irq, d);
    }
}

}  // namespace

bool irq_resend_marked(u32 irq) { return irq < 1024 && bit_test(irq, resend_bitmap); }

int irq_startup(irq_descriptor* d, bool resend) {
    irqd_clear(d, irqd_disabled);
    d->depth = 0;
    int r = 0;
    if (d->chip->startup) {
        r = int(d->chip->startup(d));
        irqd_clear(d, irqd_masked);
    } else {
        irq_chip_enable(d);
    }
    if (resend) irq_resend_check(d, d->number);
    return r;
}

void irq_shutdown(irq_descriptor* d) {
    irqd_set(d, irqd_disabled);
    d->depth = 1;
    if (d->chip->shutdown) d->chip->shutdown(d);
    else if (d->chip->disable) d->chip->disable(d);
    else if (d->chip->mask) d->chip->mask(d);
    irqd_set(d, irqd_masked);
}

void irq_chip_enable(irq_descriptor* d) {
    irqd_clear(d, irqd_disabled);
    if (d->chip->enable) d->chip->enable(d);
    else if (d->chip->unmask) d->chip->unmask(d);
    irqd_clear(d, irqd_masked);
}

// Without a disable operation the line stays unmasked (lazy disable): the flow handler masks
// it if an interrupt still comes.
void irq_chip_disable(irq_descriptor* d) {
    irqd_set(d, irqd_disabled);
    if (d->chip->disable) {
        d->chip->disable(d);
        irqd_set(d, irqd_masked);
    }
}

void irq_chip_mask(irq_descriptor* d) {
    if (d->chip->mask) d->chip->mask(d);
    irqd_set(d, irqd_masked);
}

void irq_chip_unmask(irq_descriptor* d) {
    if (d->chip->unmask) d->chip->unmask(d);
    irqd_clear(d, irqd_masked);
}

void irq_chip_mask_ack(irq_descriptor* d) {
    if (d->chip->mask_ack) {
        d->chip->mask_ack(d);
    } else {
        if (d->chip->mask) d->chip->mask(d);
        if (d->chip->ack) d->chip->ack(d);
    }
    irqd_set(d, irqd_masked);
}

void irq_percpu_chip_enable(irq_descriptor* d, int cpu) {
    if (d->chip->enable) d->chip->enable(d);
    else if (d->chip->unmask) d->chip->unmask(d);
    if (d->percpu_enabled) __atomic_fetch_or(d->percpu_enabled, 1u << cpu, __ATOMIC_SEQ_CST);
}

void irq_percpu_chip_disable(irq_descriptor* d, int cpu) {
    if (d->chip->disable) d->chip->disable(d);
    else if (d->chip->mask) d->chip->mask(d);
    if (d->percpu_enabled) __atomic_fetch_and(d->percpu_enabled, ~(1u << cpu), __ATOMIC_SEQ_CST);
}

void irq_line_unmask_if_idle(irq_descriptor* d) {
    if (!irqd_test(d, irqd_disabled) && irqd_test(d, irqd_masked) && !d->oneshot_threads)
        irq_chip_unmask(d);
}

void irq_resend_check(irq_descriptor* d, u32 irq) {
    if (d->status & irqs_level) return;  // a level line asserts again by itself
    if (d->internal_state & irqi_replay) return;
    if (!(d->internal_state & irqi_pending)) return;
    d->internal_state = (d->internal_state & ~irqi_pending) | irqi_replay;
    if (d->chip->retrigger && d->chip->retrigger(d)) return;
    if (irq >= 1024) return;
    bit_set(irq, resend_bitmap);
    deferred_job_schedule(&resend_job);
}

}  // namespace kern
