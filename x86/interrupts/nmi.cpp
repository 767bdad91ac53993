// The NMI handler registry and dispatcher.
//
// Readers (the dispatcher, in NMI context) walk a type's list without the lock, inside a
// read-copy-update section; writers link and unlink under it so that a reader always sees a
// whole list. A removed record is freed only after a grace period: every walk that might still
// see it has ended (NMI entry marks an idle CPU busy for the grace periods).
#include "x86/interrupts/nmi.h"

#include "base/hw.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/preempt.h"
#include "core/log/warn.h"
#include "memory/objects/sized_alloc.h"
#include "sched/rcu/rcu.h"
#include "trace/function/fnhook.h"
#include "x86/entry/irq_stat.h"

namespace kern {

nmi_type_record nmi_type_table[nmi_type_count] = {
    {SPINLOCK_INIT("nmi.local"), KERN_LIST_HEAD_INIT(nmi_type_table[0].handlers)},
    {SPINLOCK_INIT("nmi.unknown"), KERN_LIST_HEAD_INIT(nmi_type_table[1].handlers)},
    {SPINLOCK_INIT("nmi.serr"), KERN_LIST_HEAD_INIT(nmi_type_table[2].handlers)},
    {SPINLOCK_INIT("nmi.io_check"), KERN_LIST_HEAD_INIT(nmi_type_table[3].handlers)},
};
u32 nmi_ignore_count;
KERN_PERCPU(u32, nmi_last_ip);

namespace {

void link_after(list_node* e, list_node* pos) {
    list_node* next = pos->next;
    e->next = next;
    e->prev = pos;
    __atomic_store_n(&pos->next, e, __ATOMIC_RELEASE);
    next->prev = e;
}

void unlink_for_readers(list_node* e) {
    __atomic_store_n(&e->prev->next, e->next, __ATOMIC_RELEASE);
    e->next->prev = e->prev;
    e->prev = reinterpret_cast<list_node*>(list_poison_prev);  // next stays for a reader on it
}

}  // namespace

int nmi_handler_register(u32 type, nmi_handler_fn handler, u32 flags, const char* name) {
    if (!handler || type >= nmi_type_count) return -einval;
    auto* a = static_cast<nmi_action*>(sized_alloc(sizeof(nmi_action), 0x80d0));
    if (!a) return -enomem;
    size_t len = name ? strnlen(name, nmi_name_size - 1) : 0;
    a->name = static_cast<char*>(sized_alloc(len + 1, 0x80d0));
    if (!a->name) {
        object_free(a);
        return -enomem;
    }
    if (len) memcpy(a->name, name, len);
    a->name[len] = 0;
    a->handler = handler;
    a->flags = flags;
    nmi_type_record* t = &nmi_type_table[type];
    spinlock_irqsave_guard g(&t->lock);
    if (type == nmi_type_unknown && !list_empty(&t->handlers))
        KERN_WARN_ONCE_IF_FMT(true, "a second handler (%s) for unclaimed NMIs\n", a->name);
    link_after(&a->link, (flags & nmi_flag_first) ? &t->handlers : t->handlers.prev);
    return 0;
}

int nmi_handler_unregister(u32 type, const char* name) {
    if (type >= nmi_type_count || !name) return -einval;
    if (in_nmi()) {
        // Waiting here would wait for this NMI itself, and the lock may be held by the code
        // this NMI interrupted: refuse.
        log_printf(KERN_WARNING "NMI handler %s removed from NMI context: refused\n", name);
        dump_call_stack();
        return -ebusy;
    }
    nmi_type_record* t = &nmi_type_table[type];
    nmi_action* found = nullptr;
    {
        spinlock_irqsave_guard g(&t->lock);
        for (list_node* p = t->handlers.next; p != &t->handlers; p = p->next) {
            auto* a = list_entry(p, nmi_action, link);
            if (strcmp(a->name, name) == 0) {
                unlink_for_readers(&a->link);
                found = a;
                break;
            }
        }
    }
    rcu_wait_grace_period();  // a walk that still sees the record finishes first
    if (found) {
        object_free(found->name);
        object_free(found);
    }
    return 0;
}

void nmi_ignore_begin() { nmi_ignore_count++; }
void nmi_ignore_end() { nmi_ignore_count--; }
void nmi_last_ip_clear() { this_cpu(nmi_last_ip) = 0; }

int nmi_handlers_run(u32 type, register_frame* frame) {
    if (type >= nmi_type_count) return 0;
    rcu_reader_enter();
    int handled = 0;
    nmi_type_record* t = &nmi_type_table[type];
    for (list_node* p = __atomic_load_n(&t->handlers.next, __ATOMIC_ACQUIRE); p != &t->handlers;
         p = __atomic_load_n(&p->next, __ATOMIC_ACQUIRE))
        handled += list_entry(p, nmi_action, link)->handler(type, frame);
    rcu_reader_exit();
    return handled;
}

void nmi_entry(register_frame* frame) {
    // Before anything that may run a function-entry site the tracer is rewriting.
    fnhook_nmi_enter();
    rcu_nmi_arrive();
    preempt_add(nmi_unit + hardirq_unit);
    this_cpu(irq_stat).nmi_count++;
    if (!__atomic_load_n(&nmi_ignore_count, __ATOMIC_RELAXED)) {
        this_cpu(nmi_last_ip) = frame->ip;
        if (!nmi_handlers_run(nmi_type_local, frame)) {
            // The board's status port tells a system error from an I/O channel check.
            u8 reason = port_in8(0x61);
            if (reason & 0x80) nmi_handlers_run(nmi_type_serr, frame);
            else if (reason & 0x40) nmi_handlers_run(nmi_type_io_check, frame);
            else if (!nmi_handlers_run(nmi_type_unknown, frame))
                log_printf(KERN_EMERG "NMI nobody claimed (reason %#x) on CPU %d\n", reason, this_cpu_id());
        }
    }
    preempt_sub(nmi_unit + hardirq_unit);
    rcu_nmi_leave();
    fnhook_nmi_exit();
}

}  // namespace kern
