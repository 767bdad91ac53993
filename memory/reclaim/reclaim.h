#pragma once
// Reclaim drivers called by the allocator. For now direct reclaim asks only the cache-shrink
// callbacks; scanning the LRU lists and the node's reclaim thread come next.
#include "base/lib/list.h"
#include "base/types.h"
#include "memory/objects/sized_alloc.h"

namespace kern {

struct page_record;
struct zone_record;
struct zone_list;
struct file_mapping_record;

constexpr int reclaim_priority_default = 12;
constexpr u32 reclaim_batch = 32;

// Reclaim modes.
constexpr u32 reclaim_mode_single = 0x1;
constexpr u32 reclaim_mode_async = 0x2;
constexpr u32 reclaim_mode_sync = 0x4;
constexpr u32 reclaim_mode_block = 0x8;

struct reclaim_control {
    u32 scanned;
    u32 reclaimed;
    u32 to_reclaim;
    u32 unused;
    allocation_flags alloc_flags;
    u32 may_write;
    u32 may_unmap;
    u32 may_swap;
    int order;
    u32 mode;
    void* target_group;   // no memory groups: always null (global reclaim)
    const void* node_mask;
};

// Task flag of the reclaim thread.
constexpr u32 task_flag_reclaimer = 0x40000;

long zone_file_lru_pages(zone_record* zone);

// The allocator's slow path: wake the reclaim thread; reclaim directly, returning what was freed.
void reclaim_thread_wake(unsigned order, int highest_zone);
u32 direct_reclaim(allocation_flags flags, unsigned order, zone_list* zl);

}  // namespace kern
