#pragma once
// Memory types and their reservations. Every physical range mapped with a caching type other
// than plain write-back is recorded, so that two mappings of one range never disagree: RAM
// pages carry their type in two page flags, other ranges are kept in an interval tree.
//
// Type codes are the PCD and PWT bits of an entry (AND 0x18); with the attribute table set to
// 0x0007010600070106 they select:
//   0 write-back   8 write-combining   16 uncached-minus   24 uncached
#include "base/lib/rbtree.h"
#include "base/spinlock.h"
#include "base/types.h"

namespace kern {

struct page_record;
struct region_record;
struct text_iterator_ops;

constexpr u32 memtype_write_back = 0;
constexpr u32 memtype_write_combining = 8;
constexpr u32 memtype_uncached_minus = 16;
constexpr u32 memtype_uncached = 24;
constexpr u32 memtype_mask = 0x18;

constexpr u32 pat_msr = 0x277;
constexpr u64 pat_value = 0x0007010600070106ull;

// Nonzero while attribute-table types are in use; the boot CPU clears it when it has none.
extern u32 pat_active;
// The register as the boot CPU found it (0 before the first CPU set it).
extern u64 pat_boot_value;
extern u32 memtype_debug;

struct memtype_record {
    u64 start;        // inclusive
    u64 end;          // exclusive
    u64 subtree_end;  // largest end in the subtree rooted here
    u32 type;
    rbtree_node node; // ordered by start, equal starts to the left
};

extern spinlock memtype_tree_lock;
extern rbtree_root memtype_tree_root;

// Programs this CPU's attribute table (every CPU, at start-up).
void pat_cpu_init();

const char* memtype_name(u32 type);

// 1: every frame of [start, end) is RAM; 0: none is; -1: both kinds. The first megabyte is
// never RAM here.
int range_ram_state(u64 start, u64 end);
// The recorded type of a RAM page; -1 when none is recorded.
int page_memtype(const page_record* page);

int memtype_reserve(u64 start, u64 end, u32 requested, u32* out_type);
int memtype_free(u64 start, u64 end);
u32 memtype_lookup(u64 address);
int memtype_reserve_for_io(u64 start, u64 end, u32* type);
int memtype_free_for_io(u64 start, u64 end);
int io_mapping_reserve_wc(u64 base, u64 size, u64* protection);
void io_mapping_release(u64 base, u64 size);
// Whether a mapping that asked for `requested` may use `obtained` instead.
bool memtype_change_allowed(u64 start, u64 end, u32 requested, u32 obtained);
int direct_map_sync_type(u64 base, u64 size, u32 type);
// The untracked-range test of the platform (the legacy ISA window by default).
extern int (*memtype_untracked_range)(u64 start, u64 end);

// User mappings of raw frames.
int memtype_reserve_pfn_range(u64 address, u64 size, u64* protection, bool strict);
int memtype_track_pfn_map(region_record* r, u64* protection, u32 frame, u64 size);
int memtype_track_pfn_copy(region_record* r);
void memtype_untrack_pfn(region_record* r);
// Finds the physical address and protection of a region's first page (the fork copy's
// walker); 0 or a negative error.
extern int (*memtype_first_page_lookup)(region_record* r, u64* physical, u64* protection);

// Tree operations (memtype_tree_lock held). Insertion returns 0 or -16; `out` as in
// memtype_reserve.
int memtype_check_insert(memtype_record* rec, u32* out_type);
memtype_record* memtype_tree_erase(u64 start, u64 end);
memtype_record* memtype_tree_lowest_overlap(u64 start, u64 end);
// The n-th record in start order (from 0), or null.
memtype_record* memtype_tree_nth(u64 n);

// The debug listing: a header, then one line per reservation in start order.
// Opened with text_open_private and memtype_listing_private_size.
extern const text_iterator_ops memtype_listing_ops;
extern const u32 memtype_listing_private_size;

}  // namespace kern
