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
// Blocks only reached in ways the scan cannot see (a physical address, an encoded word): a
// block that is never a leak (scanned, never reported) or one ignored altogether; and a part
// of a block to scan instead of the whole.
void leakdet_paint_block(const void* block, s32 min_count);
void leakdet_scan_area_block(const void* address, size_t size, allocation_flags flags);
inline void leak_detector_not_leak(const void* block) {
    if (kern_unlikely(leakdet_on()) && block) leakdet_paint_block(block, 0);
}
inline void leak_detector_ignore(const void* block) {
    if (kern_unlikely(leakdet_on()) && block) leakdet_paint_block(block, -1);
}
inline void leak_detector_scan_area(const void* address, size_t size, allocation_flags flags) {
    if (kern_unlikely(leakdet_on()) && address) leakdet_scan_area_block(address, size, flags);
}

// A per-CPU area is one block per CPU copy, never reported (no pointer names a copy: users
// hold the per-CPU address) but scanned, so that what the copies point at stays referenced;
// copies beyond the first chunk lie outside the per-CPU roots.
void leakdet_track_percpu(const void* area, size_t size);
void leakdet_untrack_percpu(const void* area);
inline void leak_detector_alloc_percpu(const void* area, size_t size) {
    if (kern_unlikely(leakdet_on()) && area) leakdet_track_percpu(area, size);
}
inline void leak_detector_free_percpu(const void* area) {
    if (kern_unlikely(leakdet_on()) && area) leakdet_untrack_percpu(area);
}

}  // namespace kern
