#pragma once
// The priority-inheriting mutex: its owner runs at the priority of its most urgent waiter,
// along chains of owners that are themselves blocked on such mutexes. The blocking slow
// paths are the base layer's (base/pi_mutex_slow.cpp) and use the operations here.
#include "base/lib/prio_list.h"
#include "base/spinlock.h"
#include "base/types.h"

namespace kern {

struct task_record;

struct pi_mutex {
    spinlock wait_lock;
    prio_list_head waiters;   // most urgent first, arrival order among equals
    uptr owner_word;          // owner task, bit 0: has waiters
};

struct pi_mutex_waiter {
    prio_list_node list_entry;      // in the mutex's waiter list
    prio_list_node pi_list_entry;   // in the owner's inherit_waiters while the top waiter
    task_record* task;
    pi_mutex* lock;
};

constexpr uptr pi_has_waiters = 1;
extern u32 pi_chain_depth_limit;
extern u32 pi_chain_depth_reported;

inline task_record* pi_mutex_owner(const pi_mutex* m) {
    return reinterpret_cast<task_record*>(__atomic_load_n(&m->owner_word, __ATOMIC_ACQUIRE) & ~pi_has_waiters);
}
inline bool pi_mutex_has_waiters(const pi_mutex* m) { return !prio_list_empty(&m->waiters); }
inline pi_mutex_waiter* pi_mutex_top_waiter(const pi_mutex* m) {
    return container_of(prio_list_first(&m->waiters), pi_mutex_waiter, list_entry);
}

void pi_mutex_init(pi_mutex* m, const char* name);
void pi_mutex_destroy_check(pi_mutex* m);
// Caller holds the wait lock: 1 when the task now owns the mutex.
int pi_mutex_try_take_owner(pi_mutex* m, task_record* task, pi_mutex_waiter* waiter);
int pi_mutex_try_lock_locked(pi_mutex* m);
// Queues the waiter and boosts the owner; 0 or -35. The wait lock is held (and dropped and
// retaken around a chain walk).
int pi_mutex_block(pi_mutex* m, pi_mutex_waiter* waiter, task_record* task, int detect);
// Takes the waiter off again (a time-out or an error), undoing the owner's boost.
void pi_mutex_remove_waiter(pi_mutex* m, pi_mutex_waiter* waiter, task_record* task);
// Walks from `task` (a reference the walk drops) along owners; 0 or -35.
int pi_chain_walk(task_record* task, int detect, pi_mutex* orig_lock, pi_mutex_waiter* orig_waiter,
                  task_record* top_task);
// Caller holds the task's PI lock.
void pi_priority_recompute(task_record* t);
// The normal priority, or the top PI waiter's when that is more urgent.
int pi_priority_of(task_record* t);
// After a policy or priority change: requeue the task's waiter and walk its chain.
void pi_priority_adjust(task_record* t);

void pi_mutex_init_proxy_locked(pi_mutex* m, task_record* owner);
void pi_mutex_proxy_unlock(pi_mutex* m);
// 1 taken for the task, 0 queued, -35 deadlock.
int pi_mutex_start_proxy_lock(pi_mutex* m, pi_mutex_waiter* waiter, task_record* task, int detect);
// The queued task, now running, completes the acquisition: 0, or -110 when the ticks ran out.
int pi_mutex_finish_proxy_lock(pi_mutex* m, long ticks, pi_mutex_waiter* waiter, int detect);
task_record* pi_mutex_next_owner(pi_mutex* m);

// The base layer's slow paths (pi_mutex_release and pi_mutex_try_acquire in sched_api.h).
void pi_mutex_acquire(pi_mutex* m);
int pi_mutex_acquire_timeout(pi_mutex* m, long ticks);   // 0, or -110 when the ticks ran out
// The wait of a queued waiter until it owns the mutex (wait lock held, interrupts off).
int pi_mutex_wait_slow(pi_mutex* m, pi_mutex_waiter* waiter, long ticks, u32* saved_flags);
// Interruptible forms for the user locks, timed by a precise sleeper already started (null:
// no limit): 0, -4 on a signal, -110 once the sleeper fired (the waiter taken off); the lock
// also -35 when detection finds a deadlock.
struct precise_sleeper;
int pi_mutex_wait_precise(pi_mutex* m, pi_mutex_waiter* waiter, precise_sleeper* sleeper, u32* saved_flags);
int pi_mutex_acquire_precise(pi_mutex* m, precise_sleeper* sleeper, int detect);
// The proxy-queued task completes the acquisition, interruptibly: 0, -4 or -110.
int pi_mutex_finish_proxy_lock_precise(pi_mutex* m, precise_sleeper* sleeper, pi_mutex_waiter* waiter);

}  // namespace kern
