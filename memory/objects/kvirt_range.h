#pragma once
// Ranges of kernel virtual addresses above the linear window: reserved from a red-black tree
// with a free-space cache, released lazily (one all-CPU TLB flush per batch of freed pages),
// small mappings cut from per-CPU blocks of 2 MB, and congruent placements for per-CPU chunks.
//
//   high_memory_limit  +8 MB gap   kvirt_range_start ........ kvirt_range_end  2 pages  high map
#include "base/lib/list.h"
#include "base/lib/rbtree.h"
#include "base/percpu.h"
#include "base/spinlock.h"
#include "memory/objects/sized_alloc.h"
#include "sched/rcu/rcu_head.h"

namespace kern {

struct page_record;
struct kernel_virtual_area_record;

// End of the linear window's low memory (virtual); start-up sets it.
extern uptr high_memory_limit;

constexpr uptr kvirt_gap = 0x800000;
uptr kvirt_range_start();
uptr kvirt_range_end();
inline bool kvirt_range_contains(uptr a) { return a >= kvirt_range_start() && a < kvirt_range_end(); }

constexpr u32 kvirt_lazy_flag = 0x1;
constexpr u32 kvirt_purging_flag = 0x2;
constexpr u32 kvirt_owned_flag = 0x4;

struct kvirt_range_record {
    uptr start;
    uptr end;
    u32 flags;
    rbtree_node tree;
    list_node list;
    list_node purge;
    kernel_virtual_area_record* owner;
    rcu_callback_head rcu;
};
static_assert(sizeof(kvirt_range_record) == 52);

constexpr u32 kvirt_block_pages = 512;
constexpr uptr kvirt_block_bytes = uptr(kvirt_block_pages) * 4096;
constexpr u32 kvirt_block_max_pages = 32;

struct kvirt_block_queue {
    spinlock lock;
    list_node free;
};

struct kvirt_block_record {
    spinlock lock;
    kvirt_range_record* range;
    kvirt_block_queue* queue;
    u32 free;
    u32 dirty;
    u32 alloc_map[kvirt_block_pages / 32];
    u32 dirty_map[kvirt_block_pages / 32];
    list_node free_list;
    rcu_callback_head rcu;
    list_node purge;
};

extern list_node kvirt_range_list;
extern spinlock kvirt_range_lock;
extern u32 kvirt_lazy_pages;
extern uptr kvirt_percpu_hole;
extern u8 kvirt_initialized;
extern KERN_PERCPU(kvirt_block_queue, kvirt_block_queues);
// All-CPU TLB flushes made by purges since start-up (statistics and tests).
extern u32 kvirt_purge_flushes;

// Ranges.
kvirt_range_record* kvirt_area_find(uptr size, uptr alignment, uptr range_start, uptr range_end,
                                    allocation_flags flags);
void kvirt_range_insert(kvirt_range_record* r);
void kvirt_range_release(kvirt_range_record* r);
kvirt_range_record* kvirt_range_lookup(uptr address);
void kvirt_range_free_lazy(kvirt_range_record* r);
u32 kvirt_lazy_max_pages();
void kvirt_lazy_force_purge();
void kvirt_purge_lazy_core(uptr* start, uptr* end, bool sync, bool force_flush);
void kvirt_purge_lazy();
void kvirt_flush_lazy_aliases();

// Page arrays in blocks (up to 32 pages) or ranges of their own.
void* kvirt_map_ram(page_record** pages, u32 count, int node, u64 protection);
void kvirt_unmap_ram(const void* address, u32 count);
void kvirt_blocks_purge_fragmented(int cpu);
void kvirt_block_free(kvirt_block_record* b);

// Congruent per-CPU placement: area i at base + offsets[i], as high as fits below the hole.
kernel_virtual_area_record** kvirt_percpu_areas_get(const uptr* offsets, const uptr* sizes, int count,
                                                    uptr alignment);
void kvirt_percpu_areas_free(kernel_virtual_area_record** areas, int count);

// Kernel page tables of the range (no flushes).
int kvirt_map_range(uptr start, uptr end, u64 protection, page_record** pages);
int kvirt_map_kernel_range(uptr address, uptr size, u64 protection, page_record** pages);
// Device memory: [start, end) onto consecutive frames from `physical` (page-aligned, no page
// records needed); 0, or -12 when a table cannot be made or an entry is in use.
int kvirt_map_physical_range(uptr start, uptr end, u64 physical, u64 protection);
void kvirt_unmap_range(uptr start, uptr end);
void kvirt_unmap_kernel_range(uptr address, uptr size);
void kvirt_unmap_kernel_range_flush(uptr address, uptr size);
page_record* kvirt_to_page(const void* address);
u32 kvirt_to_frame(const void* address);

// Start-up: queues of every CPU, the first placement hole; after it kvirt_initialized is set.
void kvirt_startup();
#if KERN_HOST
// Host tests: the flush every purge makes (null: the real all-CPU flush), and a fresh start
// (every range, block and table of the range forgotten; the caller's node is new).
extern void (*kvirt_flush_hook)();
void kvirt_host_reset();
#endif
// A CPU's queue, made empty (its per-CPU area was just copied from another CPU's).
void kvirt_cpu_prepare(int cpu);

}  // namespace kern
