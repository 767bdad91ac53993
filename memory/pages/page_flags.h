#pragma once
// The one map of the flag word of a page_record. Every subsystem that reads or writes page
// flags takes the bit numbers from here.
//
//   31 30 | 29 .. 24 | 23 .. 0
//   zone  |  unused  | page-state bits
//
// Bits 9 and 22 together record the memory type of a RAM page. They belong to the memory-type
// reservations, not to the page's state: the allocator's checks ignore them and a free keeps
// them (the reservation's release clears them).
#include "base/types.h"

namespace kern {

enum page_flag_bit : u32 {
    pg_locked = 0,
    pg_error = 1,
    pg_referenced = 2,
    pg_uptodate = 3,
    pg_dirty = 4,
    pg_lru = 5,
    pg_active = 6,
    pg_slab = 7,
    pg_owner_private = 8,   // free for the owner of an allocated page
    pg_memtype_low = 9,     // memory type, low bit
    pg_reserved = 10,       // not available to the allocator
    pg_private = 11,
    pg_private_2 = 12,
    pg_writeback = 13,
    pg_head = 14,
    pg_tail = 15,
    pg_busy_check = 16,     // a state that must be gone before the page is freed
    pg_mapped_to_disk = 17,
    pg_reclaim = 18,
    pg_swap_backed = 19,
    pg_unevictable = 20,
    pg_mlocked = 21,
    pg_memtype_high = 22,   // memory type, high bit
    pg_waiters = 23,        // a task may wait on a bit of this page: wakers look for one
    pg_zone_shift = 30,
};

constexpr u32 page_flag(page_flag_bit b) { return 1u << b; }

constexpr u32 page_state_mask = (1u << 24) - 1;  // bits 0..23
constexpr u32 page_memtype_mask = page_flag(pg_memtype_low) | page_flag(pg_memtype_high);
constexpr u32 page_zone_mask = 3u << pg_zone_shift;

// A page being freed is bad when any of these is set.
constexpr u32 page_flags_bad_on_free =
    page_flag(pg_locked) | page_flag(pg_lru) | page_flag(pg_active) | page_flag(pg_slab) |
    page_flag(pg_reserved) | page_flag(pg_private) | page_flag(pg_private_2) |
    page_flag(pg_writeback) | page_flag(pg_busy_check) | page_flag(pg_unevictable) |
    page_flag(pg_mlocked);
static_assert(page_flags_bad_on_free == 0x313ce1);

// State bits a good page loses when it is freed, and that a block being handed out must not
// have: every state bit but the memory type.
constexpr u32 page_flags_cleared_on_free = page_state_mask & ~page_memtype_mask;
constexpr u32 page_flags_bad_on_prepare = page_flags_cleared_on_free;

}  // namespace kern
