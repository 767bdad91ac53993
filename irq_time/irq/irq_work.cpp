// The NMI-safe callback queue. Each CPU has a lock-free single-linked list; items are pushed
// at the head with compare-and-exchange and the whole list is taken with one exchange.
//
//   queue:  flags 0 -> 3 (claim) ; link = head ; head: link -> item
//   run:    list = xchg(head, 0) ; for each: flags = 2 ; callback ; cas(flags, 2 -> 0)
#include "irq_time/irq/irq_work.h"

#include "base/hw.h"
#include "base/log.h"
#include "base/preempt.h"
#include "core/log/warn.h"

namespace kern {

KERN_PERCPU(nmi_callback_item*, nmi_callback_list);

namespace {

[[noreturn]] void context_violation() {
#if KERN_IMAGE
    asm volatile("ud2");
    __builtin_unreachable();
#else
    panic_halt("NMI-safe callback queue run outside hard-interrupt context");
#endif
}

bool claim(nmi_callback_item* item) {
    u32 f = __atomic_load_n(&item->flags, __ATOMIC_RELAXED);
    for (;;) {
        if (f & nmi_callback_pending) return false;
        if (__atomic_compare_exchange_n(&item->flags, &f, f | nmi_callback_pending | nmi_callback_busy,
                                        false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
            return true;
        cpu_relax();
    }
}

}  // namespace

int nmi_callback_queue(nmi_callback_item* item) {
    if (!claim(item)) return 0;
    preempt_disable();
    nmi_callback_item** head = &this_cpu(nmi_callback_list);
    nmi_callback_item* old = __atomic_load_n(head, __ATOMIC_RELAXED);
    do {
        item->link = old;
    } while (!__atomic_compare_exchange_n(head, &old, item, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
    if (!old) irq_work_self_ipi_raise();
    preempt_enable();
    return 1;
}

void nmi_callback_run() {
    nmi_callback_item** head = &this_cpu(nmi_callback_list);
    if (!__atomic_load_n(head, __ATOMIC_RELAXED)) return;
    if (!in_hardirq() || irqs_enabled()) context_violation();
    nmi_callback_item* item = __atomic_exchange_n(head, nullptr, __ATOMIC_SEQ_CST);
    while (item) {
        nmi_callback_item* next = item->link;
        // Busy, not pending: the callback may queue the item again.
        __atomic_store_n(&item->flags, nmi_callback_busy, __ATOMIC_SEQ_CST);
        item->callback(item);
        u32 expect = nmi_callback_busy;
        __atomic_compare_exchange_n(&item->flags, &expect, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
        item = next;
    }
}

void nmi_callback_raise_pending() {
    if (__atomic_load_n(&this_cpu(nmi_callback_list), __ATOMIC_SEQ_CST)) irq_work_self_ipi_raise();
}

void nmi_callback_sync(nmi_callback_item* item) {
    KERN_WARN_ONCE_IF(!irqs_enabled());
    while (__atomic_load_n(&item->flags, __ATOMIC_ACQUIRE) & nmi_callback_busy) cpu_relax();
}

}  // namespace kern
