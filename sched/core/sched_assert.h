#pragma once
// Invariant checks of the scheduler and its waiting machinery: a broken invariant stops the
// system with its place, rather than corrupting lists or run queues silently.
#include "base/log.h"

#define sched_assert(cond)                                                                 \
    do {                                                                                   \
        if (kern_unlikely(!(cond)))                                                        \
            ::kern::panic_halt("scheduler invariant broken: %s at %s:%d", #cond, __FILE__, \
                               __LINE__);                                                  \
    } while (0)
