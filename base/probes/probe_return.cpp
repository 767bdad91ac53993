// Return probes. The entry probe's pre-handler takes a free instance, keeps the caller's return
// address in it and puts the trampoline's address in its place; the trampoline asks for the
// real address back, and the return handler sees the function's result in ax.
//
//   stack at entry: [sp] = caller  -->  [sp] = probe_return_trampoline, instance{caller, task}
//
// Instances in flight hang on a chain by task, newest first: a task's returns come in the
// reverse order of its calls.
#include "base/log.h"
#include "base/probes/probe_internal.h"
#include "base/spinlock.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "sched/rcu/rcu.h"
#include "x86/entry/register_frame.h"

namespace kern {

namespace {

constexpr u32 flight_buckets = 64;
list_node flight[flight_buckets];
spinlock instance_lock = SPINLOCK_INIT("return probe instances");

u32 task_bucket(const task_record* t) { return u32((uptr(t) >> 6) & (flight_buckets - 1)); }

list_node* flight_chain(const task_record* t) {
    list_node* h = &flight[task_bucket(t)];
    if (!h->next) list_init(h);
    return h;
}

void instance_release(return_instance* ri) {
    if (ri->owner) list_add(&ri->link, &ri->owner->free_instances);
    else object_free(ri);
}

KERN_PROBE_TEXT int return_probe_entry(probe_record* p, register_frame* f) {
    auto* rp = container_of(p, return_probe, probe);
    u32* top = reinterpret_cast<u32*>(uptr(frame_stack_pointer(f)));
    spinlock_irqsave_guard hold(instance_lock);
    if (list_empty(&rp->free_instances)) {
        rp->missed++;
        return 0;
    }
    auto* ri = container_of(rp->free_instances.next, return_instance, link);
    list_del(&ri->link);
    ri->return_address = *top;
    ri->task = current_task();
    ri->stack_slot = u32(uptr(top));
    list_add(&ri->link, flight_chain(ri->task));
    *top = u32(uptr(probe_return_trampoline));
    return 0;
}

}  // namespace

extern "C" KERN_PROBE_TEXT __attribute__((regparm(3))) uptr probe_return_dispatch(register_frame* f) {
    task_record* t = current_task();
    return_instance* found = nullptr;
    u32 flags = spinlock_acquire_irqsave(&instance_lock);
    list_node* h = flight_chain(t);
    for (list_node* n = h->next; n != h; n = n->next) {
        auto* ri = container_of(n, return_instance, link);
        if (ri->task == t) {
            found = ri;
            break;
        }
    }
    if (found) list_del(&found->link);
    spinlock_release_irqrestore(&instance_lock, flags);
    // Without its instance the caller's address is lost: going on would return anywhere.
    if (!found) panic_halt("return probe trampoline without an instance (task %p)", static_cast<void*>(t));
    f->ip = u32(found->return_address);
    // Interrupts stay off around the handler: an unregistration waits for such sections.
    u32 irq = irq_save();
    if (return_probe* rp = __atomic_load_n(&found->owner, __ATOMIC_ACQUIRE))
        if (rp->handler) rp->handler(found, f);
    irq_restore(irq);
    uptr back = found->return_address;
    flags = spinlock_acquire_irqsave(&instance_lock);
    instance_release(found);
    spinlock_release_irqrestore(&instance_lock, flags);
    return back;
}

int return_probe_register(return_probe* rp) {
    if (!rp->max_active) rp->max_active = 16;
    rp->missed = 0;
    list_init(&rp->free_instances);
    for (u32 i = 0; i < rp->max_active; i++) {
        auto* ri = static_cast<return_instance*>(sized_alloc(sizeof(return_instance), alloc_kernel | alloc_zero));
        if (!ri) break;
        ri->owner = rp;
        list_add(&ri->link, &rp->free_instances);
    }
    if (list_empty(&rp->free_instances)) return -12;
    rp->probe.pre_handler = return_probe_entry;
    rp->probe.post_handler = nullptr;
    int err = probe_register(&rp->probe);
    if (err) {
        list_for_each_entry_safe(ri, tmp, &rp->free_instances, return_instance, link) object_free(ri);
        list_init(&rp->free_instances);
    }
    return err;
}

void return_probe_unregister(return_probe* rp) {
    probe_unregister(&rp->probe);
    {
        spinlock_irqsave_guard hold(instance_lock);
        // Calls still in flight keep their instance: freed at their return.
        for (list_node& h : flight) {
            if (!h.next) continue;
            for (list_node* n = h.next; n != &h; n = n->next) {
                auto* ri = container_of(n, return_instance, link);
                if (ri->owner == rp) __atomic_store_n(&ri->owner, nullptr, __ATOMIC_RELEASE);
            }
        }
        list_for_each_entry_safe(ri, tmp, &rp->free_instances, return_instance, link) object_free(ri);
        list_init(&rp->free_instances);
    }
    // A return handler that read the owner before it was cleared has finished after this.
    rcu_wait_grace_sched_flavour();
}

void return_probe_task_flush(task_record* t) {
    spinlock_irqsave_guard hold(instance_lock);
    list_node* h = &flight[task_bucket(t)];
    if (!h->next) return;
    for (list_node* n = h->next; n != h;) {
        auto* ri = container_of(n, return_instance, link);
        n = n->next;
        if (ri->task != t) continue;
        list_del(&ri->link);
        instance_release(ri);
    }
}

}  // namespace kern
