// The priority-inheriting mutex: waiter queues, the owner boost and the chain walk.
//
//   T1 --waits on--> M1 --owned by--> T2 --waits on--> M2 --owned by--> T3
//
// A waiter that becomes the top waiter of M1 is the top PI waiter of T2; T2's priority is
// the more urgent of its own and that waiter's; the change travels on to M2 and T3. The walk
// holds at most one task's PI lock and one mutex's wait lock; it takes a wait lock while
// holding a PI lock only by trying, and drops and retries when it is busy.
#include "sched/waits/pi_mutex.h"

#include "base/hw.h"
#include "base/log.h"
#include "core/log/warn.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "sched/classes/policy.h"
#include "sched/core/run_queue.h"

namespace kern {

u32 pi_chain_depth_limit = 1024;
u32 pi_chain_depth_reported;

namespace {

// The walk keeps each owner alive while no lock pins it; the owner may be reaped meanwhile,
// and then the walk's reference is the last one.
void task_get(task_record* t) { task_record_get(t); }
void task_put(task_record* t) { task_record_put(t); }

bool task_has_pi_waiters(const task_record* t) {
    return t->inherit_waiters.node_list.next && !prio_list_empty(&t->inherit_waiters);
}
pi_mutex_waiter* task_top_pi_waiter(const task_record* t) {
    return container_of(prio_list_first(&t->inherit_waiters), pi_mutex_waiter, pi_list_entry);
}

void pi_waiters_init(task_record* t) {
    if (!t->inherit_waiters.node_list.next) prio_list_head_init(&t->inherit_waiters);
}

void waiter_requeue(pi_mutex* m, pi_mutex_waiter* w, int prio) {
    prio_list_del(&w->list_entry, &m->waiters);
    prio_list_node_init(&w->list_entry, prio);
    prio_list_add(&w->list_entry, &m->waiters);
}

void pi_list_add(task_record* owner, pi_mutex_waiter* w) {
    pi_waiters_init(owner);
    prio_list_node_init(&w->pi_list_entry, w->list_entry.prio);
    prio_list_add(&w->pi_list_entry, &owner->inherit_waiters);
}

void pi_list_del(task_record* owner, pi_mutex_waiter* w) {
    if (prio_list_node_queued(&w->pi_list_entry)) prio_list_del(&w->pi_list_entry, &owner->inherit_waiters);
}

void owner_set(pi_mutex* m, task_record* owner) {
    uptr v = reinterpret_cast<uptr>(owner);
    if (pi_mutex_has_waiters(m)) v |= pi_has_waiters;
    __atomic_store_n(&m->owner_word, v, __ATOMIC_RELEASE);
}

void depth_report(task_record* top) {
    u32 limit = pi_chain_depth_limit;
    if (__atomic_exchange_n(&pi_chain_depth_reported, limit, __ATOMIC_RELAXED) == limit) return;
    log_printf(KERN_WARNING "priority inheritance chain longer than %u owners (from %s, pid %d)\n", limit,
               top ? top->command_name : "?", top ? top->id_number : 0);
}

}  // namespace

int pi_priority_of(task_record* t) {
    if (!task_has_pi_waiters(t)) return t->normal_priority;
    int top = task_top_pi_waiter(t)->pi_list_entry.prio;
    return top < t->normal_priority ? top : t->normal_priority;
}

void pi_priority_recompute(task_record* t) {
    int prio = pi_priority_of(t);
    if (prio != t->priority) task_priority_inherit(t, prio);
}

void pi_mutex_init(pi_mutex* m, const char* name) {
    spinlock_init(&m->wait_lock, name ? name : "pi_mutex.wait_lock");
    prio_list_head_init(&m->waiters);
    m->owner_word = 0;
}

void pi_mutex_destroy_check(pi_mutex* m) { KERN_WARN_IF(pi_mutex_owner(m) != nullptr); }

int pi_mutex_try_take_owner(pi_mutex* m, task_record* task, pi_mutex_waiter* w) {
    // Every release must take the slow path from here on: it has to see the queue.
    uptr old = __atomic_load_n(&m->owner_word, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&m->owner_word, &old, old | pi_has_waiters, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED)) {
    }
    if (pi_mutex_owner(m)) return 0;
    if (pi_mutex_has_waiters(m)) {
        pi_mutex_waiter* top = pi_mutex_top_waiter(m);
        if (task->priority >= top->list_entry.prio && w != top) return 0;
    }
    spinlock_raw_acquire(&task->inherit_lock);
    if (w) {
        prio_list_del(&w->list_entry, &m->waiters);
        task->inherit_blocked_on = nullptr;
    }
    if (pi_mutex_has_waiters(m)) pi_list_add(task, pi_mutex_top_waiter(m));
    spinlock_raw_release(&task->inherit_lock);
    owner_set(m, task);
    return 1;
}

int pi_mutex_try_lock_locked(pi_mutex* m) {
    u32 flags = spinlock_acquire_irqsave(&m->wait_lock);
    int r = pi_mutex_try_take_owner(m, current_task(), nullptr);
    spinlock_release_irqrestore(&m->wait_lock, flags);
    return r;
}

int pi_mutex_block(pi_mutex* m, pi_mutex_waiter* w, task_record* task, int detect) {
    task_record* owner = pi_mutex_owner(m);
    spinlock_raw_acquire(&task->inherit_lock);
    pi_waiters_init(task);
    pi_priority_recompute(task);
    w->task = task;
    w->lock = m;
    prio_list_node_init(&w->list_entry, task->priority);
    prio_list_node_init(&w->pi_list_entry, task->priority);
    pi_mutex_waiter* top_before = pi_mutex_has_waiters(m) ? pi_mutex_top_waiter(m) : nullptr;
    prio_list_add(&w->list_entry, &m->waiters);
    task->inherit_blocked_on = w;
    spinlock_raw_release(&task->inherit_lock);
    if (!owner) return 0;
    bool walk = false;
    if (w == pi_mutex_top_waiter(m)) {
        spinlock_raw_acquire(&owner->inherit_lock);
        if (top_before) pi_list_del(owner, top_before);
        pi_list_add(owner, w);
        pi_priority_recompute(owner);
        walk = owner->inherit_blocked_on != nullptr;
        spinlock_raw_release(&owner->inherit_lock);
    } else {
        walk = detect;
    }
    if (!walk) return 0;
    task_get(owner);
    spinlock_raw_release(&m->wait_lock);
    int r = pi_chain_walk(owner, detect, m, w, task);
    spinlock_raw_acquire(&m->wait_lock);
    return r;
}

void pi_mutex_remove_waiter(pi_mutex* m, pi_mutex_waiter* w, task_record* task) {
    bool was_top = pi_mutex_top_waiter(m) == w;
    task_record* owner = pi_mutex_owner(m);
    spinlock_raw_acquire(&task->inherit_lock);
    prio_list_del(&w->list_entry, &m->waiters);
    task->inherit_blocked_on = nullptr;
    spinlock_raw_release(&task->inherit_lock);
    if (!owner || !was_top) return;
    spinlock_raw_acquire(&owner->inherit_lock);
    pi_list_del(owner, w);
    if (pi_mutex_has_waiters(m)) pi_list_add(owner, pi_mutex_top_waiter(m));
    pi_priority_recompute(owner);
    bool chain = owner->inherit_blocked_on != nullptr;
    spinlock_raw_release(&owner->inherit_lock);
    if (!chain) return;
    task_get(owner);
    spinlock_raw_release(&m->wait_lock);
    pi_chain_walk(owner, 0, m, nullptr, task);
    spinlock_raw_acquire(&m->wait_lock);
}

int pi_chain_walk(task_record* task, int detect, pi_mutex* orig_lock, pi_mutex_waiter* orig_waiter,
                  task_record* top_task) {
    u32 depth = 0;
    pi_mutex_waiter* top_waiter = orig_waiter;
    for (;;) {
        if (++depth > pi_chain_depth_limit) {
            depth_report(top_task);
            task_put(task);
            return detect ? -edeadlk : 0;
        }
        pi_mutex_waiter* waiter;
        pi_mutex* lock;
        for (;;) {
            spinlock_raw_acquire(&task->inherit_lock);
            waiter = static_cast<pi_mutex_waiter*>(task->inherit_blocked_on);
            bool stop = !waiter || (orig_waiter && !pi_mutex_owner(orig_lock)) ||
                        (top_waiter && (!task_has_pi_waiters(task) || top_waiter != task_top_pi_waiter(task))) ||
                        (!detect && waiter->list_entry.prio == task->priority);
            if (stop) {
                spinlock_raw_release(&task->inherit_lock);
                task_put(task);
                return 0;
            }
            lock = waiter->lock;
            if (spinlock_raw_try_acquire(&lock->wait_lock)) break;
            spinlock_raw_release(&task->inherit_lock);
            cpu_relax();
        }
        if (lock == orig_lock || pi_mutex_owner(lock) == top_task) {
            spinlock_raw_release(&lock->wait_lock);
            spinlock_raw_release(&task->inherit_lock);
            task_put(task);
            return detect ? -edeadlk : 0;
        }
        pi_mutex_waiter* prev_top = pi_mutex_top_waiter(lock);
        waiter_requeue(lock, waiter, task->priority);
        spinlock_raw_release(&task->inherit_lock);
        task_record* owner = pi_mutex_owner(lock);
        if (!owner) {
            if (prev_top != pi_mutex_top_waiter(lock)) task_wake(pi_mutex_top_waiter(lock)->task);
            spinlock_raw_release(&lock->wait_lock);
            task_put(task);
            return 0;
        }
        task_record* prev = task;
        task = owner;
        task_get(task);
        spinlock_raw_acquire(&task->inherit_lock);
        int before = task->priority;
        if (waiter == pi_mutex_top_waiter(lock)) {
            pi_list_del(task, prev_top);   // boost (or a top waiter made less urgent)
            pi_list_add(task, waiter);
            pi_priority_recompute(task);
        } else if (prev_top == waiter) {
            pi_list_del(task, waiter);     // de-boost
            pi_list_add(task, pi_mutex_top_waiter(lock));
            pi_priority_recompute(task);
        }
        int after = task->priority;
        spinlock_raw_release(&task->inherit_lock);
        // A less urgent owner may now be led by a waiter of another mutex it owns: the next
        // step must not take that for a change made by somebody else, so it skips the check.
        top_waiter = after > before ? nullptr : pi_mutex_top_waiter(lock);
        spinlock_raw_release(&lock->wait_lock);
        task_put(prev);
        // The owner's own waiter must follow its priority: walk on until nothing changes.
        if (!detect && after == before) {
            task_put(task);
            return 0;
        }
    }
}

void pi_priority_adjust(task_record* t) {
    u32 flags = irq_save();
    spinlock_raw_acquire(&t->inherit_lock);
    auto* w = static_cast<pi_mutex_waiter*>(t->inherit_blocked_on);
    bool walk = w && w->list_entry.prio != t->priority;
    if (walk) task_get(t);
    spinlock_raw_release(&t->inherit_lock);
    if (walk) pi_chain_walk(t, 0, nullptr, nullptr, t);
    irq_restore(flags);
}

void pi_mutex_init_proxy_locked(pi_mutex* m, task_record* owner) {
    pi_mutex_init(m, nullptr);
    owner_set(m, owner);
}

void pi_mutex_proxy_unlock(pi_mutex* m) { __atomic_store_n(&m->owner_word, uptr(0), __ATOMIC_RELEASE); }

int pi_mutex_start_proxy_lock(pi_mutex* m, pi_mutex_waiter* w, task_record* task, int detect) {
    u32 flags = spinlock_acquire_irqsave(&m->wait_lock);
    if (pi_mutex_try_take_owner(m, task, nullptr)) {
        spinlock_release_irqrestore(&m->wait_lock, flags);
        return 1;
    }
    int r = pi_mutex_block(m, w, task, 1);
    if (r == -edeadlk && !pi_mutex_owner(m)) r = 0;   // released while the walk ran
    if (r) pi_mutex_remove_waiter(m, w, task);
    spinlock_release_irqrestore(&m->wait_lock, flags);
    (void)detect;
    return r;
}

int pi_mutex_finish_proxy_lock(pi_mutex* m, long ticks, pi_mutex_waiter* w, int) {
    u32 flags = spinlock_acquire_irqsave(&m->wait_lock);
    int r = pi_mutex_wait_slow(m, w, ticks, &flags);
    spinlock_release_irqrestore(&m->wait_lock, flags);
    return r;
}

task_record* pi_mutex_next_owner(pi_mutex* m) {
    return pi_mutex_has_waiters(m) ? pi_mutex_top_waiter(m)->task : nullptr;
}

}  // namespace kern
