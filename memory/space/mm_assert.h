#pragma once
// Invariant checks of the address-space code: a broken invariant (overlapping regions, a
// table entry in a state that cannot occur) stops the system where it was found.
#include "base/log.h"

#define mm_assert(cond)                                                                    \
    do {                                                                                   \
        if (kern_unlikely(!(cond)))                                                        \
            ::kern::panic_halt("address-space invariant broken: %s at %s:%d", #cond,       \
                               __FILE__, __LINE__);                                        \
    } while (0)
