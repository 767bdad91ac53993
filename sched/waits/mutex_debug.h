#pragma once
// Debugging checks of the sleeping mutex: the acquire and release paths call these hooks at
// fixed points; a broken invariant is reported once, after which lock debugging is off and
// the checks fall silent.
#include "base/lib/list.h"
#include "base/types.h"

namespace kern {

struct sleeping_mutex;
struct task_record;
struct thread_record;

// One per sleeping task, on its stack. The base layer's waiter record starts with these.
struct mutex_sleeper_record {
    list_node link;
    task_record* task;
    void* self;
};

extern u32 lock_debugging_silent;
// The check line of the one report made (0 before it).
extern int mutex_debug_reported_line;

void mutex_debug_waiter_init(sleeping_mutex* m, mutex_sleeper_record* w);
void mutex_debug_waiter_add(sleeping_mutex* m, mutex_sleeper_record* w, thread_record* thread);
void mutex_debug_wake_check(sleeping_mutex* m, mutex_sleeper_record* w);
void mutex_debug_waiter_remove(sleeping_mutex* m, mutex_sleeper_record* w, thread_record* thread);
void mutex_debug_waiter_free(mutex_sleeper_record* w);
void mutex_debug_unlock_check(sleeping_mutex* m);
// Before a mutex is discarded: it must be free; afterwards a release of it is reported.
void mutex_retire(sleeping_mutex* m);

}  // namespace kern
