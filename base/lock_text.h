#pragma once
// The lock routines' code: a sampled or reported address inside it says little, so profilers
// and wait-channel reports look one frame further out.
#include "base/types.h"

// The lock routines (base/spinlock.cpp and base/rwlock.cpp, their helpers too): the image links
// them together by this section, from lock_text_start to lock_text_end.
#define KERN_LOCK_TEXT __attribute__((section(".text.lock")))

namespace kern {

struct code_range {
    const char* start;
    const char* end;  // exclusive
};
// The image links the lock routines together and fills this from the link; tests set their own.
extern code_range lock_text_range;

bool addr_in_lock_text(uptr addr);
// The scheduler's own code (the stack swap and the sleeping paths): what every sleeper's stack
// has on top, skipped by wait-channel reports and by captures of a task that is not running.
bool addr_in_sched_text(uptr addr);

}  // namespace kern
