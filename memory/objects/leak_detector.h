#pragma once
// Hooks through which the allocators tell the leak detector about the blocks they hand out
// and take back. While the detector is off each is one load and a branch.
#include "memory/objects/sized_alloc.h"

namespace kern {

extern bool leakdet_enabled;

void leakdet_track(const void* block, size_t size, int min_count, allocation_flags flags);
void leakdet_untrack(const void* block);

inline bool leakdet_on() { return __atomic_load_n(&leakdet_enabled, __ATOMIC_RELAXED); }

inline void leak_detector_alloc(const void* block, size_t size, int min_count, allocation_flags flags) {
    if (kern_unlikely(leakdet_on()) && block) leakdet_track(block, size, min_count, flags);
}
inline void leak_detector_free(const void* block) {
    if (kern_unlikely(leakdet_on()) && block) leakdet_untrack(block);
}
// Per-CPU areas are not tracked: their copies lie in the per-CPU areas, which are scanned as
// roots, and no pointer names the area itself.
inline void leak_detector_alloc_percpu(const void*, size_t) {}
inline void leak_detector_free_percpu(const void*) {}

}  // namespace kern
