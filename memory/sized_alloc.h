#pragma once
// Allocation of kernel objects by size, and the allocation flag word every allocation takes.
#include "base/types.h"

namespace kern {

using allocation_flags = u32;
constexpr allocation_flags alloc_may_sleep = 0x10;
constexpr allocation_flags alloc_high_priority = 0x20;
constexpr allocation_flags alloc_may_io = 0x40;
constexpr allocation_flags alloc_may_fs = 0x80;
constexpr allocation_flags alloc_zero = 0x8000;
constexpr allocation_flags alloc_kernel = 0xd0;  // ordinary sleeping kernel allocation
constexpr allocation_flags alloc_atomic = 0x20;

// A zero-size request yields this marker, which every free ignores.
inline void* const zero_size_marker = reinterpret_cast<void*>(16);

void* sized_alloc(size_t size, allocation_flags flags);
void object_free(const void* block);
char* string_duplicate(const char* s, allocation_flags flags);
bool slab_ready();

}  // namespace kern
