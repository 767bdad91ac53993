#pragma once
// Wake-up sources: while a held source is active the system must not suspend. Nothing here
// suspends, so a source only counts its holds; every routine accepts a null source.
#include "base/types.h"

namespace kern {

struct wake_source {
    char name[32];
    u32 active;       // atomic: 1 while held
    u32 hold_count;   // atomic: times it went active
};

// A named source, or null without memory.
wake_source* wake_source_create(const char* name);
void wake_source_destroy(wake_source* source);
void wakeup_hold(wake_source* source);
void wakeup_release(wake_source* source);
inline bool wake_source_active(const wake_source* s) { return s && __atomic_load_n(&s->active, __ATOMIC_ACQUIRE); }
// Sources held now, over all of them.
u32 wake_sources_active();

}  // namespace kern
