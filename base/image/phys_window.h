#pragma once
// A window onto physical memory at any address, inside the linear window or beyond its cap
// (up to the 36-bit limit): one 2 MB chunk at a time is mapped with a large-page directory
// entry, copied through, and unmapped again. Users are serialised by the window's lock, held
// (interrupts off) for at most one page of a copy at a time.
#include "base/types.h"

namespace kern {

constexpr u32 phys_window_chunk = 0x200000;   // bytes one directory entry maps
constexpr u32 phys_window_slot = 510;         // directory entry used (just below the fixed map)
constexpr uptr phys_window_virtual = 0xc0000000u + uptr(phys_window_slot) * phys_window_chunk;

// Copies `len` bytes from physical memory at `phys` to `dst` (or from `src` to it), crossing
// chunk boundaries as needed. 0, -22 for a range past the 36-bit physical limit, -16 when the
// directory entry is already in use by someone else.
int phys_copy_from(void* dst, u64 phys, size_t len);
int phys_copy_to(u64 phys, const void* src, size_t len);

}  // namespace kern
