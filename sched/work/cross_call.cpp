// Cross-CPU calls: per-CPU queues of single records and one global queue of many-CPU records.
//
// The global queue is walked by the receivers without its lock: records go in at the head
// under the lock and come out under the lock with their forward link kept, so a walker that
// stands on a record being removed still finds its way on:
//
//   head -> C -> B -> A -> head        removing B:  C.next = A, B.prev = poison, B.next = A
//
// The count and the mask of a record change only through locked instructions; the CPU whose
// decrement reaches 0 unlinks the record and unlocks it, which releases its owner.
#include "sched/work/cross_call.h"

#include "base/hw.h"
#include "base/log.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "base/spinlock.h"
#include "core/kernel/soft_interrupt.h"
#include "core/log/warn.h"
#include "sched/core/run_queue.h"
#include "sched/core/tick.h"

namespace kern {

void (*cross_call_ipi_single)(int cpu);
void (*cross_call_ipi_mask)(call_cpu_mask mask);
u8 boot_interrupts_off_phase;

call_cpu_mask cross_call_reachable_mask() {
    call_cpu_mask online = __atomic_load_n(&cpu_online_word, __ATOMIC_ACQUIRE) & 0xf;
    if (__atomic_load_n(&cross_call_ipi_single, __ATOMIC_ACQUIRE)) return online;
    return online & (1u << this_cpu_id());
}

namespace {

struct cross_call_queue {
    list_node head;  // set up on first use: the per-CPU copies start as bytes of the template
    spinlock lock;
};

KERN_PERCPU(cross_call_queue, cross_call_queue_of_cpu);
KERN_PERCPU(cross_call_record, cross_call_async_record_of_cpu);
KERN_PERCPU(cross_call_many_record, cross_call_many_record_of_cpu);

list_node cross_call_global_queue = KERN_LIST_HEAD_INIT(cross_call_global_queue);
spinlock cross_call_global_queue_lock = SPINLOCK_INIT("cross_call_global_queue");

call_cpu_mask online_mask() { return cross_call_reachable_mask(); }

// Waiting with interrupts off can deadlock against a CPU that calls us the same way.
void warn_if_irqs_off(bool check_boot_phase) {
    if (!cpu_is_online(this_cpu_id()) || irqs_enabled() || crash_report_active) return;
    if (check_boot_phase && boot_interrupts_off_phase) return;
    KERN_WARN_ONCE_IF_FMT(true, "cross-CPU call with interrupts disabled\n");
}

void run_local(void (*func)(void*), void* data) {
    u32 f = irq_save();
    func(data);
    irq_restore(f);
}

void record_wait(cross_call_record* r) {
    while (__atomic_load_n(&r->flags, __ATOMIC_ACQUIRE) & cross_call_locked) cpu_relax();
}

// Lowest CPU of mask at or above from, skipping skip; -1 when none.
int next_cpu(call_cpu_mask mask, int from, int skip) {
    for (int cpu = from; cpu < max_cpus; cpu++)
        if ((mask & (1u << cpu)) && cpu != skip) return cpu;
    return -1;
}

}  // namespace

void cross_call_record_lock(cross_call_record* r) {
    record_wait(r);
    __atomic_store_n(&r->flags, cross_call_locked, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void cross_call_record_unlock(cross_call_record* r) {
    KERN_WARN_ONCE_IF_FMT(!(__atomic_load_n(&r->flags, __ATOMIC_RELAXED) & cross_call_locked),
                          "cross-CPU call record %p unlocked twice\n", static_cast<void*>(r));
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_fetch_and(&r->flags, ~cross_call_locked, __ATOMIC_RELEASE);
}

void cross_call_enqueue(int cpu, cross_call_record* r, bool wait) {
    cross_call_queue* q = per_cpu_ptr(&cross_call_queue_of_cpu, cpu);
    u32 f = spinlock_acquire_irqsave(&q->lock);
    if (!q->head.next) list_init(&q->head);
    bool was_empty = list_empty(&q->head);
    list_add_tail(&r->link, &q->head);
    spinlock_release_irqrestore(&q->lock, f);
    // A queue that was not empty already has an IPI on its way.
    if (was_empty && cross_call_ipi_single) cross_call_ipi_single(cpu);
    if (wait) record_wait(r);
}

int cross_call_one_cpu(int cpu, void (*func)(void*), void* data, bool wait) {
    preempt_disable();
    warn_if_irqs_off(false);
    int self = this_cpu_id();
    int result = 0;
    if (cpu == self) {
        run_local(func, data);
    } else if (cpu < 0 || cpu >= max_cpus || !(online_mask() & (1u << cpu))) {
        result = -enxio;
    } else {
        cross_call_record on_stack = {};
        cross_call_record* r = wait ? &on_stack : &this_cpu(cross_call_async_record_of_cpu);
        cross_call_record_lock(r);  // for the async record: waits for its previous call
        r->func = func;
        r->data = data;
        cross_call_enqueue(cpu, r, wait);
    }
    preempt_enable();
    return result;
}

int cross_call_any_cpu(call_cpu_mask mask, void (*func)(void*), void* data, bool wait) {
    preempt_disable();
    int self = this_cpu_id();
    int cpu = (mask & (1u << self)) ? self : next_cpu(mask & online_mask(), 0, -1);
    int result = cpu < 0 ? -enxio : cross_call_one_cpu(cpu, func, data, wait);
    preempt_enable();
    return result;
}

void cross_call_many(call_cpu_mask mask, void (*func)(void*), void* data, bool wait) {
    warn_if_irqs_off(true);
    preempt_disable();
    int self = this_cpu_id();
    call_cpu_mask online = online_mask();
    int first = next_cpu(mask & online, 0, self);
    if (first < 0) {
        preempt_enable();
        return;
    }
    if (next_cpu(mask & online, first + 1, self) < 0) {
        cross_call_one_cpu(first, func, data, wait);
        preempt_enable();
        return;
    }
    cross_call_many_record* m = &this_cpu(cross_call_many_record_of_cpu);
    cross_call_record_lock(&m->call);  // waits until its previous call finished everywhere
    if (__atomic_load_n(&m->refs, __ATOMIC_ACQUIRE) || __atomic_load_n(&m->cpumask, __ATOMIC_ACQUIRE))
        panic_halt("cross-CPU call record of CPU%d still busy", self);
    m->call.func = func;
    m->call.data = data;
    __atomic_store_n(&m->cpumask, mask & online_mask(), __ATOMIC_RELAXED);
    __atomic_fetch_and(&m->cpumask, ~(1u << self), __ATOMIC_SEQ_CST);
    s32 refs = s32(cross_call_mask_weight(m->cpumask));
    if (!refs) {  // the targets went offline meanwhile
        cross_call_record_unlock(&m->call);
        preempt_enable();
        return;
    }
    m->cpumask_ipi = m->cpumask;
    u32 f = spinlock_acquire_irqsave(&cross_call_global_queue_lock);
    list_add(&m->call.link, &cross_call_global_queue);
    __atomic_store_n(&m->refs, refs, __ATOMIC_RELEASE);
    spinlock_release_irqrestore(&cross_call_global_queue_lock, f);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (cross_call_ipi_mask) cross_call_ipi_mask(m->cpumask_ipi);
    if (wait) record_wait(&m->call);
    preempt_enable();
}

void cross_call_mask_with_self(call_cpu_mask mask, void (*func)(void*), void* data, bool wait) {
    preempt_disable();
    cross_call_many(mask, func, data, wait);
    // Callers with interrupts off (start-up) keep them off.
    if (mask & (1u << this_cpu_id())) run_local(func, data);
    preempt_enable();
}

void cross_call_where(bool (*test)(int cpu, void* data), void (*func)(void*), void* data, bool wait,
                      u32) {
    preempt_disable();
    call_cpu_mask mask = 0;
    call_cpu_mask online = online_mask();
    for (int cpu = 0; cpu < max_cpus; cpu++)
        if ((online & (1u << cpu)) && test(cpu, data)) mask |= 1u << cpu;
    cross_call_mask_with_self(mask, func, data, wait);
    preempt_enable();
}

int cross_call_others(void (*func)(void*), void* data, bool wait) {
    preempt_disable();
    cross_call_many(online_mask(), func, data, wait);
    preempt_enable();
    return 0;
}

int cross_call_all(void (*func)(void*), void* data, bool wait) {
    preempt_disable();
    cross_call_others(func, data, wait);
    run_local(func, data);
    preempt_enable();
    return 0;
}

int cross_call_record_async(int cpu, cross_call_record* r, bool wait) {
    preempt_disable();
    if (wait) warn_if_irqs_off(false);
    if (cpu == this_cpu_id()) {
        run_local(r->func, r->data);
    } else {
        cross_call_record_lock(r);
        cross_call_enqueue(cpu, r, wait);
    }
    preempt_enable();
    return 0;
}

void cross_call_single_handler() {
    int self = this_cpu_id();
    KERN_WARN_ONCE_IF_FMT(!cpu_is_online(self), "cross-CPU call on offline CPU%d\n", self);
    cross_call_queue* q = this_cpu_ptr(&cross_call_queue_of_cpu);
    list_node local;
    spinlock_acquire(&q->lock);
    if (!q->head.next) list_init(&q->head);
    if (list_empty(&q->head)) {
        list_init(&local);
    } else {
        local.next = q->head.next;
        local.prev = q->head.prev;
        local.next->prev = &local;
        local.prev->next = &local;
        list_init(&q->head);
    }
    spinlock_release(&q->lock);
    while (!list_empty(&local)) {
        cross_call_record* r = list_first_entry(&local, cross_call_record, link);
        list_del(&r->link);
        u32 flags = __atomic_load_n(&r->flags, __ATOMIC_ACQUIRE);
        void (*func)(void*) = r->func;
        void* data = r->data;
        // A record that is not locked belongs to a caller that does not track it: it may be
        // reused from inside the function, so nothing of it is touched afterwards.
        func(data);
        if (flags & cross_call_locked) cross_call_record_unlock(r);
    }
}

void cross_call_many_handler() {
    int self = this_cpu_id();
    KERN_WARN_ONCE_IF_FMT(!cpu_is_online(self), "cross-CPU call on offline CPU%d\n", self);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    list_node* n = __atomic_load_n(&cross_call_global_queue.next, __ATOMIC_ACQUIRE);
    while (n != &cross_call_global_queue) {
        auto* m = container_of(n, cross_call_many_record, call.link);
        list_node* next = __atomic_load_n(&n->next, __ATOMIC_ACQUIRE);
        if (!(__atomic_load_n(&m->cpumask, __ATOMIC_ACQUIRE) & (1u << self)) ||
            __atomic_load_n(&m->refs, __ATOMIC_ACQUIRE) == 0) {
            n = next;
            continue;
        }
        m->call.func(m->call.data);
        if (!(__atomic_fetch_and(&m->cpumask, ~(1u << self), __ATOMIC_SEQ_CST) & (1u << self))) {
            warn_file_line_fmt(__FILE__, __LINE__, "cross-CPU call %p ran twice on CPU%d\n",
                               reinterpret_cast<void*>(m->call.func), self);
            n = next;
            continue;
        }
        s32 left = __atomic_sub_fetch(&m->refs, 1, __ATOMIC_SEQ_CST);
        KERN_WARN_IF_FMT(left < 0, "cross-CPU call count below zero\n");
        if (left != 0) {
            n = next;
            continue;
        }
        KERN_WARN_IF_FMT(__atomic_load_n(&m->cpumask, __ATOMIC_ACQUIRE),
                         "cross-CPU call done with CPUs %#x left\n", m->cpumask);
        spinlock_acquire(&cross_call_global_queue_lock);
        list_unlink(&m->call.link);
        next = m->call.link.next;  // kept for walkers that stand here
        m->call.link.prev = reinterpret_cast<list_node*>(list_poison_prev);
        spinlock_release(&cross_call_global_queue_lock);
        cross_call_record_unlock(&m->call);
        n = next;
    }
}

int cross_call_cpu_notify(notify_block*, unsigned long event, void* cpu) {
    if (event == cpu_event_up_prepare || event == cpu_event_up_prepare_frozen) {
        auto* m = per_cpu_ptr(&cross_call_many_record_of_cpu, int(reinterpret_cast<uptr>(cpu)));
        __atomic_store_n(&m->cpumask, 0u, __ATOMIC_RELEASE);
        __atomic_store_n(&m->cpumask_ipi, 0u, __ATOMIC_RELEASE);
    }
    return 1;
}

void cross_call_queue_lock() { spinlock_acquire(&cross_call_global_queue_lock); }
void cross_call_queue_unlock() { spinlock_release(&cross_call_global_queue_lock); }
void cross_call_queue_lock_irq() { spinlock_acquire_irq(&cross_call_global_queue_lock); }
void cross_call_queue_unlock_irq() { spinlock_release_irq(&cross_call_global_queue_lock); }

namespace {
void send_async(int cpu, cross_call_record* r) { cross_call_record_async(cpu, r, false); }
int send_deferred_remote(int cpu, deferred_remote_item* item) {
    return cross_call_record_async(cpu, &item->call, false);
}
}  // namespace

void cross_call_install(void (*single)(int cpu), void (*mask)(call_cpu_mask mask)) {
    cross_call_ipi_single = single;
    cross_call_ipi_mask = mask;
    cross_call_send_async = send_async;
    deferred_remote_cross_call = send_deferred_remote;
}

}  // namespace kern
