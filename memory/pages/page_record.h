#pragma once
// The records of physical memory: one page_record per frame, the zones of the single node,
// their free lists and per-CPU page sets, and the node's zone list.
#include "base/lib/list.h"
#include "base/linear_map.h"
#include "base/percpu.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "memory/pages/page_flags.h"

namespace kern {

constexpr u32 page_shift = 12;
constexpr u32 page_size = 1u << page_shift;
constexpr int max_order = 10;           // blocks of 2^0 .. 2^10 pages
constexpr int order_count = max_order + 1;
constexpr int page_block_order = 9;     // mobility types are kept per 512-page block
constexpr u32 page_block_pages = 1u << page_block_order;
constexpr int zone_count = 4;
constexpr s32 map_count_buddy = -128;   // first page of a free block on a buddy list

enum zone_index : int { zone_dma = 0, zone_normal = 1, zone_highmem = 2, zone_movable = 3 };

enum mobility_type : u32 {
    mobility_unmovable = 0,
    mobility_reclaimable = 1,
    mobility_movable = 2,
    mobility_reserve = 3,
    mobility_isolated = 4,
    mobility_types = 5,
    mobility_pcp_types = 3,  // types with per-CPU lists
};

struct page_record {
    u32 flags;
    void* owner;
    u32 index;
    s32 map_count;
    u32 ref_count;
    list_node link;
    uptr private_word;
};
static_assert(sizeof(page_record) == 32);
static_assert(offsetof(page_record, owner) == 4);
static_assert(offsetof(page_record, index) == 8);
static_assert(offsetof(page_record, map_count) == 12);
static_assert(offsetof(page_record, ref_count) == 16);
static_assert(offsetof(page_record, link) == 20);
static_assert(offsetof(page_record, private_word) == 28);

struct order_free_lists {
    list_node lists[mobility_types];
    u32 count;
};

// Per CPU and zone: the hot/cold lists in front of the buddy lists.
constexpr int zone_stat_items = 27;
struct cpu_page_set {
    u32 count;
    u32 high;
    u32 batch;
    list_node lists[mobility_pcp_types];
    s8 stat_threshold;
    s8 stat_diff[zone_stat_items];
};

// Items of the zone and global statistics that the allocators keep.
enum zone_stat_item : int {
    stat_free_pages = 0,
    stat_lru_first = 1,         // 1..5: the five LRU lists
    stat_written_by_reclaim = 18,
    stat_immediate_reclaim = 19,
    stat_isolated_anon = 21,
    stat_isolated_file = 22,
    stat_mlocked = 6,
    stat_file_pages = 9,
    stat_file_dirty = 10,
    stat_writeback = 11,
    stat_unstable = 16,
    stat_dirtied = 24,
    stat_written = 25,
    stat_slab_reclaimable = 12,
    stat_slab_unreclaimable = 13,
    stat_kernel_stacks = 20,
};

struct node_record;

struct zone_record {
    u32 watermark[3];           // min, low, high
    u32 drift_mark;
    u32 reserve[zone_count];
    u32 kept_back_pages;
    cpu_page_set* cpu_sets;     // per-CPU pointer
    spinlock lock;
    u32 all_unreclaimable;
    order_free_lists free_area[order_count];
    u32* page_block_flags;
    spinlock lru_lock;          // taken with interrupts off
    list_node lru[5];           // the zone's lru_list_set, indexed by lru_list_index
    u32 pages_scanned;
    u32 flags;
    s32 stats[zone_stat_items];
    u32 inactive_ratio;
    void* wait_table;
    u32 wait_table_entries;
    u32 wait_table_bits;
    node_record* node;
    u32 first_pfn;
    u32 spanned_pages;
    u32 present_pages;
    const char* name;
};

enum watermark_index : int { wmark_min = 0, wmark_low = 1, wmark_high = 2 };

struct zone_list_entry {
    zone_record* zone;
    int zone_idx;
};
struct zone_list {
    u32 zone_cache;  // reserved, always 0
    zone_list_entry entries[zone_count + 1];
};

struct node_record {
    zone_record zones[zone_count];
    zone_list zonelist;
    void* group_page_records;
    u32 first_pfn;
    u32 spanned_pages;
    int node_id;
    void* reclaim_wait;
    void* reclaim_thread;
    int reclaim_order;
    int reclaim_highest_zone;
};

extern node_record memory_node;
extern page_record* page_record_base;  // frame n is page_record_base[n]
extern u32 page_frame_limit;           // frames at or above this have no record
extern u32 lowmem_frame_limit;         // frames below this are low memory (a linear address)

inline u32 page_to_pfn(const page_record* p) { return u32(p - page_record_base); }
inline page_record* pfn_to_page(u32 pfn) { return page_record_base + pfn; }
inline int page_zone_index(const page_record* p) { return int(p->flags >> pg_zone_shift); }
inline zone_record* page_zone(const page_record* p) { return &memory_node.zones[page_zone_index(p)]; }
inline int zone_idx(const zone_record* z) { return int(z - memory_node.zones); }
inline bool zone_populated(const zone_record* z) { return z->present_pages != 0; }

// Low-memory pages only: their kernel address in the linear window.
inline void* page_address(const page_record* p) { return phys_to_virt(uptr(page_to_pfn(p)) << page_shift); }
inline page_record* virt_to_page(const void* addr) {
    return pfn_to_page(u32(virt_to_phys(addr) >> page_shift));
}

inline bool page_flag_test(const page_record* p, page_flag_bit b) { return p->flags & page_flag(b); }
inline void page_flag_set(page_record* p, page_flag_bit b) { __atomic_fetch_or(&p->flags, page_flag(b), __ATOMIC_RELAXED); }
inline void page_flag_clear(page_record* p, page_flag_bit b) { __atomic_fetch_and(&p->flags, ~page_flag(b), __ATOMIC_RELAXED); }
inline bool page_flag_test_clear(page_record* p, page_flag_bit b) {
    return __atomic_fetch_and(&p->flags, ~page_flag(b), __ATOMIC_RELAXED) & page_flag(b);
}

inline page_record* compound_head(page_record* p) {
    return page_flag_test(p, pg_tail) ? reinterpret_cast<page_record*>(p->private_word) : p;
}
// The order of a compound block, kept in its second page (0 for a page that is not a head).
inline int compound_order(const page_record* head) {
    return page_flag_test(head, pg_head) ? int(reinterpret_cast<uptr>(head[1].link.prev)) : 0;
}

inline u32 page_ref_count(const page_record* p) { return __atomic_load_n(&p->ref_count, __ATOMIC_RELAXED); }
inline void page_ref_get(page_record* p) { __atomic_fetch_add(&p->ref_count, 1, __ATOMIC_RELAXED); }
// True when the count reached zero.
inline bool page_ref_put_test(page_record* p) { return __atomic_sub_fetch(&p->ref_count, 1, __ATOMIC_ACQ_REL) == 0; }

}  // namespace kern
