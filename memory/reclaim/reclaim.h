#pragma once
// Reclaim: scanning the LRU lists of a zone to free pages, the drivers that pick zones and
// priorities (direct reclaim from the allocator, the node's reclaim thread), and the
// cache-shrink callbacks of caches outside the page cache.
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

u32 page_list_reclaim(list_node* list, zone_record* zone, reclaim_control* rc, int priority, u32* dirty,
                      u32* writeback);
int page_detach_mapping_locked(file_mapping_record* mapping, page_record* page);
bool page_evictable_check(page_record* page, const void* region);
void lru_putback_page(page_record* page);
int lru_isolate_check(page_record* page, u32 mode, bool file);
int lru_isolate_page(page_record* page);
void lru_shrink_zone(zone_record* zone, reclaim_control* rc, int priority);
long file_lru_pages_global();
long zone_file_lru_pages(zone_record* zone);

// The allocator's slow path: wake the reclaim thread; reclaim directly, returning what was freed.
void reclaim_thread_wake(unsigned order, int highest_zone);
u32 direct_reclaim(allocation_flags flags, unsigned order, zone_list* zl);

// Balances the node as the reclaim thread does, for an order and up to a zone; the pages freed
// and the order it settled for (it falls back to 0 when it cannot reach a larger order).
u32 node_balance(int order, int highest_zone, int* order_out);

}  // namespace kern
