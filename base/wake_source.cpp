// Wake-up sources, counted only.
#include "base/wake_source.h"

#include "memory/objects/sized_alloc.h"

namespace kern {

namespace {
u32 active_sources;
}

wake_source* wake_source_create(const char* name) {
    auto* s = static_cast<wake_source*>(sized_alloc(sizeof(wake_source), alloc_kernel | alloc_zero));
    if (!s) return nullptr;
    u32 i = 0;
    for (; name && name[i] && i + 1 < sizeof(s->name); i++) s->name[i] = name[i];
    s->name[i] = 0;
    return s;
}

void wake_source_destroy(wake_source* s) {
    if (!s) return;
    wakeup_release(s);
    object_free(s);
}

void wakeup_hold(wake_source* s) {
    if (!s) return;
    if (__atomic_exchange_n(&s->active, 1u, __ATOMIC_ACQ_REL) == 0) {
        __atomic_fetch_add(&s->hold_count, 1, __ATOMIC_RELAXED);
        __atomic_fetch_add(&active_sources, 1, __ATOMIC_RELAXED);
    }
}

void wakeup_release(wake_source* s) {
    if (!s) return;
    if (__atomic_exchange_n(&s->active, 0u, __ATOMIC_ACQ_REL) == 1) __atomic_fetch_sub(&active_sources, 1, __ATOMIC_RELAXED);
}

u32 wake_sources_active() { return __atomic_load_n(&active_sources, __ATOMIC_RELAXED); }

}  // namespace kern
