// Sleeping mutexes: initialisation and the decrement-and-lock helper.
#include "sched/waits/mutex.h"

namespace kern {

namespace {
// One class for the wait_lock of every mutex that mutex_init_named sets up.
lock_class_key mutex_wait_lock_class;
}

void mutex_debug_init(sleeping_mutex* m, const char*, const lock_class_key*) { m->self = m; }

void mutex_init_named(sleeping_mutex* m, const char* name, const lock_class_key* lock_class) {
    __atomic_store_n(&m->count, 1, __ATOMIC_RELAXED);
    spinlock_init_named(&m->wait_lock, "sleeping_mutex.wait_lock", &mutex_wait_lock_class);
    list_init(&m->waiters);
    m->owner = nullptr;
    mutex_debug_init(m, name, lock_class);
}

int count_drop_and_lock_mutex(s32* counter, sleeping_mutex* m) {
    s32 c = __atomic_load_n(counter, __ATOMIC_RELAXED);
    // A failed exchange reloads c and retries; 3 becomes 2 without the mutex, but 1 leaves the
    // loop.
    while (c != 1) {
        if (__atomic_compare_exchange_n(counter, &c, c - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
            return 0;
    }
    mutex_acquire(m);
    // The counter may have risen during the wait for the mutex: 2 drops to 1 here, and the mutex
    // is given back.
    if (__atomic_sub_fetch(counter, 1, __ATOMIC_SEQ_CST) == 0) return 1;
    mutex_release(m);
    return 0;
}

}  // namespace kern
