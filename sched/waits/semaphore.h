#pragma once
// Counting semaphores: a count of further holders and a first-come-first-served list of
// sleepers, both under one spin lock taken with interrupts saved and off. A release with
// sleepers hands the semaphore straight to the first one (the count stays as it is), so a
// released semaphore cannot be stolen by a task that did not wait.
#include "base/lib/list.h"
#include "base/sched_api.h"
#include "base/spinlock.h"
#include "base/types.h"

namespace kern {

struct counting_semaphore {
    spinlock lock;
    s32 count;      // further holders allowed; never negative
    list_node waiters;
};

// A semaphore defined statically: SEMAPHORE_INIT(console_sem, 1).
#define SEMAPHORE_INIT(sem_name, initial)                                                  \
    ::kern::counting_semaphore {                                                           \
        .lock = SPINLOCK_INIT(#sem_name), .count = (initial),                              \
        .waiters = {&(sem_name).waiters, &(sem_name).waiters}                              \
    }

void semaphore_init(counting_semaphore* sem, s32 count);

// 0 when taken, 1 when the count was 0; never sleeps.
int semaphore_try_take(counting_semaphore* sem);
// Sleeps (uninterruptibly) until taken.
void semaphore_take(counting_semaphore* sem);
// 0 when taken, -eintr when a signal interrupted the wait.
int semaphore_take_interruptible(counting_semaphore* sem);
// 0 when taken, a negative error on a fatal signal.
int semaphore_take_killable(counting_semaphore* sem);
// 0 when taken within the ticks, -etimedout otherwise.
int semaphore_take_timeout(counting_semaphore* sem, long ticks);
// Wakes the first sleeper with the semaphore handed over, or adds one to the count.
void semaphore_release(counting_semaphore* sem);

}  // namespace kern
