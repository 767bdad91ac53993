#pragma once
// Sleeping mutexes: count 1 free, 0 held, negative held with sleepers. Acquire and release
// (with their sleeping slow paths) are declared in base/sched_api.h.
#include <atomic>

#include "base/lib/list.h"
#include "base/sched_api.h"
#include "base/spinlock.h"
#include "base/types.h"

namespace kern {

struct sleeping_mutex {
    s32 count;
    spinlock wait_lock;
    list_node waiters;
    task_record* owner;   // for debugging; null when free
    const char* name;
    void* self;           // the mutex's own address while it is valid
};

#define SLEEPING_MUTEX_INIT(m_name)                                                        \
    ::kern::sleeping_mutex {                                                               \
        .count = 1, .wait_lock = SPINLOCK_INIT("sleeping_mutex.wait_lock"),                \
        .waiters = {&(m_name).waiters, &(m_name).waiters}, .owner = nullptr,               \
        .name = #m_name, .self = &(m_name)                                                 \
    }

void mutex_init_named(sleeping_mutex* m, const char* name, const lock_class_key* lock_class);
inline void mutex_init(sleeping_mutex* m) { mutex_init_named(m, nullptr, nullptr); }
// The debug initialisation (self pointer); handed the name and class, keeps neither.
void mutex_debug_init(sleeping_mutex* m, const char* name, const lock_class_key* lock_class);

inline bool mutex_is_held(const sleeping_mutex* m) { return __atomic_load_n(&m->count, __ATOMIC_RELAXED) != 1; }

// Decrements *counter; only the decrement to 0 takes the mutex, and returns 1 with it held.
int count_drop_and_lock_mutex(s32* counter, sleeping_mutex* m);

}  // namespace kern
