// The sleeping slow paths of the priority-inheriting mutex: lock and timed lock queue the
// caller (boosting the owner) and sleep until the mutex is handed to them; unlock drops the
// boost and hands the mutex to the top waiter.
#include "base/hw.h"
#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "irq_time/timers/precise_timer.h"
#include "sched/waits/pi_mutex.h"
#include "sched/core/run_queue.h"

namespace kern {

namespace {

// Succeeds only while the whole word is 0. A free mutex with waiters holds pi_has_waiters instead,
// so newcomers fail here and must go through wait_lock.
bool fast_take(pi_mutex* m, task_record* self) {
    uptr expect = 0;
    return __atomic_compare_exchange_n(&m->owner_word, &expect, reinterpret_cast<uptr>(self), false,
                                       __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

}  // namespace

// Entered and left with wait_lock held, dropping it only across the sleep; each reacquisition
// stores new flags through saved_flags. Returns 0 as owner, or -etimedout with w removed.
int pi_mutex_wait_slow(pi_mutex* m, pi_mutex_waiter* w, long ticks, u32* saved_flags) {
    task_record* self = current_task();
    for (;;) {
        // Set before the attempt, so that a wake-up arriving between the drop of wait_lock and the
        // scheduler call is not lost.
        __atomic_store_n(&self->run_state, s32(task_uninterruptible), __ATOMIC_SEQ_CST);
        if (pi_mutex_try_take_owner(m, self, w)) break;
        // Tested after the attempt, so a mutex freed just as time ran out is still taken. With
        // ticks 0 the caller queues, tries once more and leaves without sleeping.
        if (ticks <= 0) {
            pi_mutex_remove_waiter(m, w, self);
            __atomic_store_n(&self->run_state, s32(task_running), __ATOMIC_RELEASE);
            return -etimedout;
        }
        spinlock_release_irqrestore(&m->wait_lock, *saved_flags);
        // A timed sleep gives back the ticks left, so early wake-ups do not extend the total wait.
        ticks = ticks == sleep_no_limit ? (run_scheduler(), ticks) : sleep_timeout(ticks);
        *saved_flags = spinlock_acquire_irqsave(&m->wait_lock);
    }
    __atomic_store_n(&self->run_state, s32(task_running), __ATOMIC_RELEASE);
    return 0;
}

static int lock_slow(pi_mutex* m, long ticks) {
    task_record* self = current_task();
    u32 flags = spinlock_acquire_irqsave(&m->wait_lock);
    if (pi_mutex_try_take_owner(m, self, nullptr)) {
        spinlock_release_irqrestore(&m->wait_lock, flags);
        return 0;
    }
    pi_mutex_waiter w{};
    __atomic_store_n(&self->run_state, s32(task_uninterruptible), __ATOMIC_SEQ_CST);
    pi_mutex_block(m, &w, self, 0);
    int r = pi_mutex_wait_slow(m, &w, ticks, &flags);
    spinlock_release_irqrestore(&m->wait_lock, flags);
    return r;
}

// Same locking rule as the tick-based wait, but a pending signal ends it too and the limit is the
// caller's timer; a null sleeper means no limit.
int pi_mutex_wait_precise(pi_mutex* m, pi_mutex_waiter* w, precise_sleeper* sleeper, u32* saved_flags) {
    task_record* self = current_task();
    int r = 0;
    for (;;) {
        __atomic_store_n(&self->run_state, s32(task_interruptible), __ATOMIC_SEQ_CST);
        if (pi_mutex_try_take_owner(m, self, w)) break;
        // A null task means the timer has fired. Timeout wins over a pending signal, and a
        // successful take above wins over both.
        if (sleeper && !__atomic_load_n(&sleeper->task, __ATOMIC_ACQUIRE))
            r = -etimedout;
        else if (thread_flag_test(self->stack, tif_signal_pending))
            r = -eintr;
        if (r) {
            pi_mutex_remove_waiter(m, w, self);
            break;
        }
        spinlock_release_irqrestore(&m->wait_lock, *saved_flags);
        run_scheduler();
        *saved_flags = spinlock_acquire_irqsave(&m->wait_lock);
    }
    __atomic_store_n(&self->run_state, s32(task_running), __ATOMIC_RELEASE);
    return r;
}

int pi_mutex_acquire_precise(pi_mutex* m, precise_sleeper* sleeper, int detect) {
    task_record* self = current_task();
    if (fast_take(m, self)) return 0;
    u32 flags = spinlock_acquire_irqsave(&m->wait_lock);
    if (pi_mutex_try_take_owner(m, self, nullptr)) {
        spinlock_release_irqrestore(&m->wait_lock, flags);
        return 0;
    }
    pi_mutex_waiter w{};
    __atomic_store_n(&self->run_state, s32(task_interruptible), __ATOMIC_SEQ_CST);
    int r = pi_mutex_block(m, &w, self, detect);
    if (r) {
        // A deadlock: the caller does not wait (the owner may have let go meanwhile).
        if (pi_mutex_try_take_owner(m, self, &w)) {
            r = 0;
        } else {
            pi_mutex_remove_waiter(m, &w, self);
        }
        // This branch never sleeps, so the run state set before queueing is put back here; the
        // other branch does it inside the wait.
        __atomic_store_n(&self->run_state, s32(task_running), __ATOMIC_RELEASE);
    } else {
        r = pi_mutex_wait_precise(m, &w, sleeper, &flags);
    }
    spinlock_release_irqrestore(&m->wait_lock, flags);
    return r;
}

// For a waiter already queued on the mutex: only the wait is left. On -etimedout or -eintr it has
// been removed again.
int pi_mutex_finish_proxy_lock_precise(pi_mutex* m, precise_sleeper* sleeper, pi_mutex_waiter* w) {
    u32 flags = spinlock_acquire_irqsave(&m->wait_lock);
    int r = pi_mutex_wait_precise(m, w, sleeper, &flags);
    spinlock_release_irqrestore(&m->wait_lock, flags);
    return r;
}

void pi_mutex_acquire(pi_mutex* m) {
    if (!fast_take(m, current_task())) lock_slow(m, sleep_no_limit);
}

int pi_mutex_acquire_timeout(pi_mutex* m, long ticks) {
    if (fast_take(m, current_task())) return 0;
    return lock_slow(m, ticks);
}

int pi_mutex_try_acquire(pi_mutex* m) {
    task_record* self = current_task();
    if (fast_take(m, self)) return 1;
    // The fast path also fails on a free mutex with waiters, so only a mutex seen without an owner
    // is worth taking wait_lock for.
    if (pi_mutex_owner(m)) return 0;
    u32 flags = spinlock_acquire_irqsave(&m->wait_lock);
    int r = pi_mutex_try_take_owner(m, self, nullptr);
    // A failed attempt leaves the has-waiters bit only when there are waiters.
    if (!r && !pi_mutex_has_waiters(m) && !pi_mutex_owner(m)) __atomic_store_n(&m->owner_word, uptr(0), __ATOMIC_RELEASE);
    spinlock_release_irqrestore(&m->wait_lock, flags);
    return r;
}

void pi_mutex_release(pi_mutex* m) {
    task_record* self = current_task();
    uptr expect = reinterpret_cast<uptr>(self);
    // Matches only the bare owner pointer; a has-waiters bit in the word sends the release through
    // wait_lock.
    if (__atomic_compare_exchange_n(&m->owner_word, &expect, uptr(0), false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
        return;
    u32 flags = spinlock_acquire_irqsave(&m->wait_lock);
    // The last waiter may have given up between the failed exchange and taking wait_lock.
    if (!pi_mutex_has_waiters(m)) {
        __atomic_store_n(&m->owner_word, uptr(0), __ATOMIC_RELEASE);
        spinlock_release_irqrestore(&m->wait_lock, flags);
        return;
    }
    pi_mutex_waiter* top = pi_mutex_top_waiter(m);
    spinlock_raw_acquire(&self->inherit_lock);
    // The entry has to leave this task's list before the recompute, or the priority borrowed from
    // that waiter would still count.
    if (prio_list_node_queued(&top->pi_list_entry)) prio_list_del(&top->pi_list_entry, &self->inherit_waiters);
    // Free, but with waiters: the top waiter takes it when it runs (or a more urgent task first).
    __atomic_store_n(&m->owner_word, pi_has_waiters, __ATOMIC_RELEASE);
    pi_priority_recompute(self);
    spinlock_raw_release(&self->inherit_lock);
    // Read before wait_lock is dropped: after that the waiter can take the mutex and return, and a
    // record on its stack is gone.
    task_record* next = top->task;
    spinlock_release_irqrestore(&m->wait_lock, flags);
    task_wake(next);
}

}  // namespace kern
