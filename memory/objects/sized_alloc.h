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
char* string_duplicate_bounded(const char* s, size_t limit, allocation_flags flags);
void* memory_duplicate(const void* source, size_t length, allocation_flags flags);
// A new block of `size` bytes holding the old one's bytes (the same block when it is large
// enough); the old block is kept.
void* memory_reallocate_keep(const void* block, size_t size, allocation_flags flags);
// The same, freeing the old block when it moved; size 0 frees it and gives the marker.
void* memory_reallocate(const void* block, size_t size, allocation_flags flags);
// Clears the block's usable bytes before freeing it (for keys and other secrets).
void object_free_zeroed(const void* block);
// User bytes or a user string (length with terminator at most `limit`) in a new block:
// -12 without memory, -14 when the copy faults, -22 for a string longer than the limit.
void* user_memory_duplicate(const void* user_source, size_t length);
char* user_string_duplicate(const char* user_string, size_t limit);
bool slab_ready();

}  // namespace kern
