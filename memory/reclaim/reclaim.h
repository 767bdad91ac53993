#pragma once
// Reclaim: passes over a zone's LRU lists that free clean file pages and send dirty ones to
// write-out, the drivers that run them at falling priorities (direct reclaim from the
// allocator, the node's reclaim thread), and the cache-shrink callbacks they ask alongside.
#include "base/lib/list.h"
#include "base/types.h"
#include "core/kernel/setting.h"
#include "memory/objects/sized_alloc.h"

namespace kern {

struct page_record;
struct zone_record;
struct zone_list;
struct file_mapping_record;
struct region_record;
struct memgroup_record;

constexpr int reclaim_priority_default = 12;
constexpr u32 reclaim_batch = 32;

// Reclaim modes.
constexpr u32 reclaim_mode_single = 0x1;
constexpr u32 reclaim_mode_async = 0x2;
constexpr u32 reclaim_mode_sync = 0x4;
constexpr u32 reclaim_mode_block = 0x8;

// Isolation modes.
constexpr u32 isolate_inactive = 0x1;
constexpr u32 isolate_active = 0x2;
constexpr u32 isolate_clean = 0x4;
constexpr u32 isolate_unmapped = 0x8;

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
    void* target_group;   // the memory group whose limit is enforced; null for global reclaim
    const void* node_mask;
};

// Pages the object allocator freed while this task reclaimed; the drivers count them.
struct reclaim_state_record {
    u32 reclaimed_slab;
};

// Task flags of reclaim.
constexpr u32 task_flag_memory_reserves = 0x800;
constexpr u32 task_flag_reclaimer = 0x40000;
constexpr u32 task_flag_may_always_write = 0x800000;

// Zone flag: every dirty page reclaim met was skipped for a congested device.
constexpr u32 zone_flag_congested = 1u << 2;

long zone_file_lru_pages(zone_record* zone);
long file_lru_pages_global();
long lru_list_size(zone_record* zone, int list);

// A pass works on a pair {zone, memory group}: the group's lists in the zone, or the zone's
// own while groups are off (group null).
long lru_pair_list_size(zone_record* zone, memgroup_record* group, int list);
// One pass over a zone at a priority (12 scans 1/4096 of each list, 0 all of it).
void lru_shrink_zone(zone_record* zone, memgroup_record* group, reclaim_control* rc, int priority);
inline void lru_shrink_zone(zone_record* zone, reclaim_control* rc, int priority) {
    lru_shrink_zone(zone, nullptr, rc, priority);
}
u32 lru_shrink_inactive(u32 count, zone_record* zone, memgroup_record* group, reclaim_control* rc, int priority,
                        bool file);
// The zone's LRU lock held: moves up to count pages from the tail of a list to dst.
u32 lru_isolate_batch(u32 count, zone_record* zone, memgroup_record* group, list_node* dst, u32* scanned,
                      reclaim_control* rc, u32 mode, bool active, bool file);
inline u32 lru_isolate_batch(u32 count, zone_record* zone, list_node* dst, u32* scanned, reclaim_control* rc,
                             u32 mode, bool active, bool file) {
    return lru_isolate_batch(count, zone, nullptr, dst, scanned, rc, mode, active, file);
}
// 0 (reference taken, LRU mark cleared), -16 busy, -22 not of the requested kind.
int lru_isolate_check(page_record* page, u32 mode, bool file);
// Takes one page off whatever list it is on: 0, or -16 when it is on none.
int lru_isolate_page(page_record* page);
// Puts an isolated page back on its list and drops the isolation reference.
void lru_putback_page(page_record* page);
// 0 when the page must live on the unevictable list.
int page_evictable_check(page_record* page, region_record* region);

// Tries to free each isolated page of the list; the survivors stay on it. The pages freed.
u32 page_list_reclaim(list_node* list, zone_record* zone, reclaim_control* rc, int priority, u32* dirty,
                      u32* writeback);
// A locked, clean page that only the cache and the caller hold leaves its mapping: 1 when done.
int page_detach_mapping_locked(file_mapping_record* mapping, page_record* page);
// The same, leaving the caller the only reference.
int page_detach_from_mapping(file_mapping_record* mapping, page_record* page);

// Drivers. reclaim_core's result is the pages freed, or 1 while some zone is still worth
// scanning, which keeps the allocator from the out-of-memory killer.
u32 reclaim_core(zone_list* zl, reclaim_control* rc, allocation_flags flags);
u32 direct_reclaim(allocation_flags flags, unsigned order, zone_list* zl);
// The reclaim thread's balancing: the order it ended at; *index the highest zone it worked on.
int node_balance(int order, int* index);
void reclaim_thread_wake(unsigned order, int highest_zone);
int reclaim_thread_start();
int reclaim_thread_stop();

// The retired unevictable-rescan tunable: takes a number, reports once that it does nothing,
// and keeps 0.
int unevictable_scan_setting(tunable_entry* entry, int write, void* buffer, size_t* length, u64* position);
extern tunable_entry unevictable_scan_setting_entry;

}  // namespace kern
