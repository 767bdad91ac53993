#pragma once
// The page allocator: blocks of 2^order contiguous frames (order 0..10) from the zones of the
// single node, with per-CPU hot/cold lists in front of the buddy lists for single pages.
#include "memory/pages/page_record.h"
#include "memory/objects/sized_alloc.h"

namespace kern {

// Allocation-flag bits the page allocator acts on (sized_alloc.h has the common ones).
constexpr allocation_flags alloc_dma = 0x1;
constexpr allocation_flags alloc_highmem = 0x2;
constexpr allocation_flags alloc_dma32 = 0x4;
constexpr allocation_flags alloc_movable = 0x8;
constexpr allocation_flags alloc_cold = 0x100;
constexpr allocation_flags alloc_no_warn = 0x200;
constexpr allocation_flags alloc_repeat = 0x400;
constexpr allocation_flags alloc_no_fail = 0x800;
constexpr allocation_flags alloc_no_retry = 0x1000;
constexpr allocation_flags alloc_compound = 0x4000;
constexpr allocation_flags alloc_no_reserves = 0x10000;
constexpr allocation_flags alloc_hardwall = 0x20000;
constexpr allocation_flags alloc_this_node = 0x40000;
constexpr allocation_flags alloc_reclaimable = 0x80000;
constexpr allocation_flags alloc_no_kswapd = 0x400000;
constexpr allocation_flags alloc_write = 0x1000000;
constexpr allocation_flags alloc_kernel_high = 0xd2;

// Bits of one pass over the zones.
constexpr u32 mode_wmark_mask = 0x3;
constexpr u32 mode_ignore_wmark = 0x4;
constexpr u32 mode_harder = 0x10;
constexpr u32 mode_high = 0x20;
constexpr u32 mode_placement = 0x40;

extern u32 alloc_flags_allowed_mask;
extern bool mobility_grouping_off;
constexpr int mark_order_shift = 1;

// Highest usable zone for flags & 0xf: the constant read two bits per value.
constexpr u32 zone_selection_table = 0x1310121;
inline int highest_zone_for(allocation_flags flags) {
    return int((zone_selection_table >> ((flags & 0xf) * 2)) & 3);
}
mobility_type mobility_from_flags(allocation_flags flags);

page_record* page_alloc_core(allocation_flags flags, unsigned order, zone_list* zl, const void* node_mask);
inline page_record* pages_alloc(allocation_flags flags, unsigned order) {
    return page_alloc_core(flags, order, &memory_node.zonelist, nullptr);
}
// Up to n single pages for a caller that wants many at once: from this CPU's list of the
// preferred zone (refilled as a single allocation would refill it), one mark test and one
// interrupt-off hold for all. Stops where that list has no more to give: the count taken.
u32 pages_alloc_run(allocation_flags flags, page_record** out, u32 n);
void* pages_get_free_address(allocation_flags flags, unsigned order);
void* page_get_zeroed(allocation_flags flags);
void* pages_alloc_exact(size_t size, allocation_flags flags);
void* pages_alloc_exact_node(int node, size_t size, allocation_flags flags);
void* pages_trim_exact(void* address, unsigned order, size_t size);
u32 free_block_split_out(page_record* page);  // zone lock held

void pages_free_block(page_record* page, unsigned order);
void pages_free_by_address(const void* address, unsigned order);
void pages_free_exact(void* address, size_t size);
void page_free_to_cpu_list(page_record* page, bool cold);
void page_list_free(list_node* list, bool cold);
void pages_free_to_buddy(page_record* page, unsigned order);
void compound_block_free(page_record* page);
void page_ref_drop(page_record* page);
// page_ref_drop of a page of a compound block (head or tail): the head's reference.
void page_ref_drop_compound(page_record* page);
// A reference on a tail of a huge page as its own pin: false when the page is no longer a
// tail or its head is already free (the caller then takes a plain reference).
bool page_ref_take_tail(page_record* page);

using compound_destructor = void (*)(page_record*);
void compound_block_prepare(page_record* page, unsigned order);
void page_block_split(page_record* page, unsigned order);

void cpu_page_lists_drain(int cpu);
void cpu_page_lists_drain_local();
void percpu_lists_drain_all();
// CPU hot-plug notification: on a CPU's death (event 7, frozen or not) its page lists and
// event counts are taken over; 1 (go on) for every event.
struct notify_block;
int page_alloc_cpu_event(notify_block* block, unsigned long event, void* cpu);

bool zone_watermark_test(zone_record* z, unsigned order, u32 mark, int class_zone, u32 mode, long free_pages);
bool zone_mark_check(zone_record* z, unsigned order, u32 mark, int class_zone, u32 mode);
bool zone_mark_check_exact(zone_record* z, unsigned order, u32 mark, int class_zone, u32 mode);

void alloc_failure_report(allocation_flags flags, unsigned order, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void bad_page_report(page_record* page, const char* reason);
void page_record_dump(const page_record* page);

// Mobility type of a page's 512-page block.
u32 page_block_flags_get(const page_record* page, int first_bit, int last_bit);
void page_block_flags_set(page_record* page, u32 value, int first_bit, int last_bit);
void page_block_type_set(page_record* page, u32 type);
// The three type bits of the page's block, read in one go (they may straddle two words).
inline u32 page_block_type(const page_record* page) {
    const zone_record* z = page_zone(page);
    u32 bit = 3 * ((page_to_pfn(page) - (z->first_pfn & ~(page_block_pages - 1))) >> page_block_order);
    const u32* w = z->page_block_flags + bit / 32;
    u32 shift = bit % 32;
    u32 v = w[0] >> shift;
    if (shift > 29) v |= w[1] << (32 - shift);
    return v & 7;
}
u32 block_free_pages_move(zone_record* z, page_record* page, u32 type);

// Per-CPU event counters. The first vm_event_count are the ones the statistics file shows,
// in its order; the ones after them are read only by the kernel itself.
enum memory_event : int {
    ev_sectors_in = 0,    // 512-byte sectors read, shown halved (KB)
    ev_sectors_out,       // and written
    ev_swap_in,           // no swap: never counted
    ev_swap_out,
    ev_alloc_zone0,       // + zone index
    ev_pages_freed = ev_alloc_zone0 + zone_count,
    ev_activated,
    ev_deactivated,
    ev_faults,
    ev_major_faults,
    ev_refill_zone0,            // + zone index: scanned on an active list
    ev_steal_reclaimer0 = ev_refill_zone0 + zone_count,   // freed by the reclaim thread
    ev_steal_direct0 = ev_steal_reclaimer0 + zone_count,  // freed by direct reclaim
    ev_scan_reclaimer0 = ev_steal_direct0 + zone_count,
    ev_scan_direct0 = ev_scan_reclaimer0 + zone_count,
    ev_inode_steal = ev_scan_direct0 + zone_count,  // cache pages freed with inodes by shrinking
    ev_slabs_scanned,
    ev_reclaimer_inode_steal,
    ev_reclaimer_low_mark_quick,
    ev_reclaimer_high_mark_quick,
    ev_reclaimer_skip_congestion_wait,
    ev_reclaimer_wakeups,       // balancing runs of the reclaim thread
    ev_alloc_stalls,
    ev_rotated,
    ev_huge_alloc,
    ev_huge_alloc_failed,
    ev_unevictable_culled,      // made unevictable
    ev_unevictable_scanned,     // re-examined
    ev_unevictable_rescued,     // made evictable again
    ev_unevictable_mlocked,
    ev_unevictable_munlocked,
    ev_unevictable_cleared,     // locked mark cleared as the page left its file
    ev_unevictable_stranded,
    ev_mlocked_freed,           // freed while locked
    vm_event_count,
    ev_pcp_batch_freed = vm_event_count,
    ev_oom_kills,
    memory_event_count,
};
static_assert(ev_pages_freed == 8 && ev_refill_zone0 == 13 && ev_inode_steal == 33 && ev_rotated == 41 &&
              ev_unevictable_culled == 44 && vm_event_count == 52);
extern KERN_PERCPU(u32, memory_events[memory_event_count]);
// The event counters of the CPU whose per-CPU area is at `cpu_offset`.
inline u32* memory_events_at(uptr cpu_offset) {
    return reinterpret_cast<u32*>(reinterpret_cast<uptr>(&memory_events[0]) + cpu_offset);
}
inline void memory_event_add(memory_event ev, u32 n) { memory_events_at(this_cpu_offset())[ev] += n; }
u64 memory_event_sum(memory_event ev);

// Zone and global statistics.
void zone_counter_mod(zone_record* z, int item, long delta);
inline void page_zone_counter_inc(page_record* p, int item) { zone_counter_mod(page_zone(p), item, 1); }
inline void page_zone_counter_dec(page_record* p, int item) { zone_counter_mod(page_zone(p), item, -1); }
inline long zone_stat_read(const zone_record* z, int item) { return __atomic_load_n(&z->stats[item], __ATOMIC_RELAXED); }
long global_stat_read(int item);

}  // namespace kern

namespace kern {
// Number of bits needed to hold x (0 for 0).
constexpr unsigned bit_length(u32 x) { return x ? 32 - unsigned(__builtin_clz(x)) : 0; }
}  // namespace kern
