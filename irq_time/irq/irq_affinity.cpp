// Interrupt affinity: the mask of CPUs a line may be delivered to. A change is made at once
// when the line may be moved from process context; otherwise it waits as the pending mask
// until the chip's acknowledge path moves the line while it is masked.
#include "irq_time/irq/irq_affinity.h"

#include "base/assertion.h"
#include "base/log.h"
#include "base/spinlock.h"
#include "core/log/warn.h"
#include "irq_time/irq/irq_action.h"
#include "x86/interrupts/apic.h"

namespace kern {

bool irq_affinity_locked;

namespace {

bool settable(const irq_descriptor* d) {
    return d && d->chip && d->chip->set_affinity && !irqd_test(d, irqd_per_cpu | irqd_no_balancing);
}

// The chip's answer to a move: 0 took the mask, 1 took it without a new mask to record.
void apply(irq_descriptor* d, irq_cpu_mask mask, int r) {
    if (r == 0) d->affinity = mask;
    if (r == 0 || r == 1) irq_threads_affinity_mark(d);
}

void notify_put(irq_affinity_notify* n) {
    if (__atomic_sub_fetch(&n->refs, 1, __ATOMIC_ACQ_REL) == 0 && n->release) n->release(&n->refs);
}

void notify_work(work_item* w) {
    auto* n = container_of(w, irq_affinity_notify, work);
    if (irq_descriptor* d = irq_descriptor_of(n->irq)) {
        irq_cpu_mask mask;
        {
            spinlock_irqsave_guard g(d->lock);
            mask = irqd_test(d, irqd_move_pending) ? d->pending_mask : d->affinity;
        }
        n->notify(n, mask);
    }
    notify_put(n);
}

}  // namespace

void irq_threads_affinity_mark(irq_descriptor* d) {
    for (irq_action* a = d->actions; a; a = a->next)
        if (a->thread) __atomic_fetch_or(&a->thread_flags, 1u << irqtf_affinity, __ATOMIC_SEQ_CST);
}

int irq_affinity_settable(s32 irq) {
    if (irq < 0) return 0;
    return settable(irq_descriptor_of(u32(irq))) ? 1 : 0;
}

int irq_affinity_set_locked(irq_descriptor* d, irq_cpu_mask mask) {
    if (!d->chip || !d->chip->set_affinity) return -einval;
    if (irqd_test(d, irqd_move_pcntxt)) {
        int r = d->chip->set_affinity(d, mask, false);
        if (r != 0 && r != 1) return r;
        apply(d, mask, r);
    } else {
        irqd_set(d, irqd_move_pending);
        d->pending_mask = mask;
    }
    if (irq_affinity_notify* n = d->affinity_notify) {
        KERN_WARN_IF(__atomic_fetch_add(&n->refs, 1, __ATOMIC_ACQ_REL) == 0);
        // Already queued: that run reads the newest mask, and one reference is enough.
        if (!system_work_enqueue(&n->work)) __atomic_sub_fetch(&n->refs, 1, __ATOMIC_ACQ_REL);
    }
    irqd_set(d, irqd_affinity_set);
    return 0;
}

int irq_affinity_set(s32 irq, u32 mask) {
    irq_descriptor* d = irq < 0 ? nullptr : irq_descriptor_of(u32(irq));
    if (!d) return -einval;
    spinlock_irqsave_guard g(d->lock);
    return irq_affinity_set_locked(d, mask);
}

int irq_affinity_setup(u32, irq_descriptor* d, irq_cpu_mask* scratch) {
    if (!settable(d)) return 0;
    irq_cpu_mask online = irq_cpu_mask(cpu_online_mask());
    irq_cpu_mask mask;
    if (irqd_test(d, irqd_affinity_set) && (d->affinity & online)) {
        mask = d->affinity;
    } else {
        irqd_clear(d, irqd_affinity_set);
        mask = irq_default_affinity;
    }
    // One memory node: its CPUs are the online ones, so the node narrows nothing further.
    *scratch = mask & online;
    apply(d, *scratch, d->chip->set_affinity(d, *scratch, false));
    return 0;
}

int irq_affinity_select_user(u32 irq, irq_cpu_mask* scratch) {
    irq_descriptor* d = irq_descriptor_of(irq);
    if (!d) return -einval;
    spinlock_irqsave_guard g(d->lock);
    return irq_affinity_setup(irq, d, scratch);
}

int irq_affinity_hint_set(u32 irq, const irq_cpu_mask* mask) {
    u32 flags = 0;
    irq_descriptor* d = irq_descriptor_lock(irq, &flags, false, irq_lock_check_percpu_cookie);
    if (!d) return -einval;
    d->affinity_hint = mask;
    irq_descriptor_unlock(d, flags, false);
    return 0;
}

int irq_affinity_notifier_set(u32 irq, irq_affinity_notify* record) {
    irq_descriptor* d = irq_descriptor_of(irq);
    if (!d) return -einval;
    if (record) {
        record->irq = irq;
        record->refs = 1;
        work_item_init(&record->work, notify_work);
    }
    irq_affinity_notify* old;
    {
        spinlock_irqsave_guard g(d->lock);
        old = d->affinity_notify;
        d->affinity_notify = record;
    }
    if (old) notify_put(old);
    return 0;
}

void irq_affinity_move_masked(irq_descriptor* d) {
    if (!irqd_test(d, irqd_move_pending)) return;
    if (KERN_WARN_IF(irqd_test(d, irqd_per_cpu | irqd_no_balancing))) return;
    irqd_clear(d, irqd_move_pending);
    if (!d->pending_mask || !d->chip->set_affinity) return;
    KERN_ASSERT(spinlock_is_held(&d->lock));
    if (d->pending_mask & irq_cpu_mask(cpu_online_mask()))
        apply(d, d->pending_mask, d->chip->set_affinity(d, d->pending_mask, false));
    d->pending_mask = 0;
}

void irq_affinity_move_pending(irq_descriptor* d) {
    if (!irqd_test(d, irqd_move_pending) || irqd_test(d, irqd_disabled)) return;
    if (irqd_test(d, irqd_masked)) {
        irq_affinity_move_masked(d);
        return;
    }
    // Masked only for the move: the state word keeps saying the line is unmasked.
    if (d->chip->mask) d->chip->mask(d);
    irq_affinity_move_masked(d);
    if (d->chip->unmask) d->chip->unmask(d);
}

// On a dying CPU, already out of the online set, with interrupts off: every line that could
// still be delivered here is pointed at the CPUs left; one whose mask names none of them may
// go to any (logged). Per-CPU lines stay: their chips were told through their offline hook.
void irqs_move_off_dying_cpu() {
    irq_cpu_mask online = irq_cpu_mask(cpu_online_mask());
    for (u32 irq = irq_next_allocated(0); irq < irq_number_count; irq = irq_next_allocated(irq + 1)) {
        irq_descriptor* d = irq_descriptor_of(irq);
        if (!settable(d)) continue;
        spinlock_raw_acquire(&d->lock);
        irq_cpu_mask want = irqd_test(d, irqd_move_pending) ? d->pending_mask : d->affinity;
        irq_cpu_mask mask = want & online;
        bool broke = !mask;
        if (broke) mask = online;
        irqd_clear(d, irqd_move_pending);
        int r = d->chip->set_affinity(d, mask, true);
        apply(d, mask, r);
        spinlock_raw_release(&d->lock);
        if (broke && d->actions) log_printf(KERN_INFO "interrupt %u: its CPUs are gone, delivered to any\n", irq);
    }
}

}  // namespace kern
