// Reader/writer semaphores: the fast paths; the queueing slow paths are in the scheduler core.
#include "sched/waits/rwsem.h"

namespace kern {

void rw_sem_init(rw_semaphore_record* sem) {
    __atomic_store_n(&sem->count, 0, __ATOMIC_RELAXED);
    spinlock_init(&sem->wait_lock, "rw_semaphore.wait_lock");
    list_init(&sem->waiters);
}

int rw_sem_try_read(rw_semaphore_record* sem) {
    s32 c = __atomic_load_n(&sem->count, __ATOMIC_RELAXED);
    for (;;) {
        // A negative count, from a writer or from queued waiters, turns a new reader away. A
        // failed exchange reloads c, so this test runs again on the fresh value.
        if (c + 1 <= 0) return 0;
        if (__atomic_compare_exchange_n(&sem->count, &c, c + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return 1;
    }
}

int rw_sem_try_write(rw_semaphore_record* sem) {
    // Only an exact 0 is swapped, so one reader or one queued waiter is enough to refuse the
    // writer.
    s32 expected = 0;
    return __atomic_compare_exchange_n(&sem->count, &expected, rwsem_write_bias, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

void rw_sem_read(rw_semaphore_record* sem) {
    if (!rw_sem_try_read(sem)) rwsem_read_acquire(sem);
}

void rw_sem_write(rw_semaphore_record* sem) {
    if (!rw_sem_try_write(sem)) rwsem_write_acquire(sem);
}

void rw_sem_release_read(rw_semaphore_record* sem) {
    if (__atomic_add_fetch(&sem->count, -rwsem_active_bias, __ATOMIC_RELEASE) < 0) rwsem_wake_waiters(sem);
}

void rw_sem_release_write(rw_semaphore_record* sem) {
    // Adds 0xffff: a lone writer's -0xffff becomes 0, and a result still below zero means that
    // waiters' bias remains.
    if (__atomic_add_fetch(&sem->count, -rwsem_write_bias, __ATOMIC_RELEASE) < 0) rwsem_wake_waiters(sem);
}

void rw_sem_downgrade(rw_semaphore_record* sem) {
    // Removes the bias but keeps the active one, so -0xffff becomes 1, a single reader, with no
    // moment at which another writer could get in.
    if (__atomic_add_fetch(&sem->count, -rwsem_waiting_bias, __ATOMIC_RELEASE) < 0) rwsem_wake_readers(sem);
}

}  // namespace kern
