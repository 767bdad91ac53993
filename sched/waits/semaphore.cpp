// Counting semaphores: the fast paths. The slow paths (in the scheduler core) are entered
// with the semaphore's lock held and interrupts off, and return with both still so.
#include "sched/waits/semaphore.h"

namespace kern {

void semaphore_init(counting_semaphore* sem, s32 count) {
    spinlock_init(&sem->lock, "semaphore");
    sem->count = count;
    list_init(&sem->waiters);
}

int semaphore_try_take(counting_semaphore* sem) {
    spinlock_irqsave_guard g(sem->lock);
    if (sem->count > 0) {
        --sem->count;
        return 0;
    }
    return 1;
}

void semaphore_take(counting_semaphore* sem) {
    spinlock_irqsave_guard g(sem->lock);
    // No decrement follows the sleep: a release that finds a sleeper leaves the count alone, so
    // taking one here too would count the hand-over twice.
    if (kern_likely(sem->count > 0))
        --sem->count;
    else
        counting_semaphore_sleep(sem);
}

int semaphore_take_interruptible(counting_semaphore* sem) {
    spinlock_irqsave_guard g(sem->lock);
    if (kern_likely(sem->count > 0)) {
        --sem->count;
        return 0;
    }
    // The guard is destroyed only after this call returns, which keeps the lock held across the
    // slow path as it requires.
    return counting_semaphore_sleep_interruptible(sem);
}

int semaphore_take_killable(counting_semaphore* sem) {
    spinlock_irqsave_guard g(sem->lock);
    if (kern_likely(sem->count > 0)) {
        --sem->count;
        return 0;
    }
    return counting_semaphore_sleep_killable(sem);
}

int semaphore_take_timeout(counting_semaphore* sem, long ticks) {
    spinlock_irqsave_guard g(sem->lock);
    // The ticks matter only when the count is 0; a free semaphore is taken whatever their value.
    if (kern_likely(sem->count > 0)) {
        --sem->count;
        return 0;
    }
    return counting_semaphore_sleep_timeout(sem, ticks);
}

void semaphore_release(counting_semaphore* sem) {
    spinlock_irqsave_guard g(sem->lock);
    // With count 0 and one sleeper the count stays 0, so a try-take right after this release still
    // fails.
    if (kern_likely(list_empty(&sem->waiters)))
        ++sem->count;
    else
        counting_semaphore_hand_over(sem);
}

}  // namespace kern
