#pragma once
// Hooks through which allocators would tell a leak detector about blocks it cannot see in the
// object allocator (virtually contiguous memory, per-CPU areas). There is no detector yet: the
// least form records nothing.
#include "memory/objects/sized_alloc.h"

namespace kern {

inline void leak_detector_alloc(const void*, size_t, int, allocation_flags) {}
inline void leak_detector_free(const void*) {}
inline void leak_detector_alloc_percpu(const void*, size_t) {}
inline void leak_detector_free_percpu(const void*) {}

}  // namespace kern
