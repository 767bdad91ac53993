// The buddy allocator: free lists per order and mobility type in each zone, per-CPU lists of
// single pages in front of them, watermark tests and the zone walk.
#include "memory/pages/page_alloc.h"
#include "memory/huge/huge_pages.h"
#include "memory/pages/alloc_trace.h"

#include <cstdarg>

#include "base/hw.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/preempt.h"
#include "memory/cache/dirty_limits.h"
#include "memory/reclaim/lru.h"
#include "memory/pages/memory_stats.h"
#include "memory/reclaim/oom_kill.h"
#include "memory/reclaim/reclaim.h"
#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "sched/work/cross_call.h"
#include "services/freezer.h"
#include "services/placement_set.h"
#include "x86/paging/fixmap.h"

namespace kern {

node_record memory_node;
page_record* page_record_base;
u32 page_frame_limit;
u32 alloc_flags_allowed_mask = ~0u;
bool mobility_grouping_off;

namespace {

// For each requested type, the types to steal from, best first (3 ends a row).
constexpr u32 mobility_fallback_table[mobility_pcp_types][4] = {
    {mobility_reclaimable, mobility_movable, mobility_reserve, mobility_reserve},
    {mobility_unmovable, mobility_movable, mobility_reserve, mobility_reserve},
    {mobility_reclaimable, mobility_unmovable, mobility_reserve, mobility_reserve},
};

page_record* page_of_link(list_node* l) {
    return reinterpret_cast<page_record*>(reinterpret_cast<char*>(l) - offsetof(page_record, link));
}

bool warned_order, warned_mobility;

void warn_once(bool* done, const char* text, allocation_flags flags, unsigned order) {
    if (__atomic_exchange_n(done, true, __ATOMIC_RELAXED)) return;
    log_printf(KERN_WARNING "page allocator: %s (flags %#x, order %u)\n", text, flags, order);
    dump_call_stack();
}

ratelimit_state bad_page_limit = KERN_RATELIMIT_INIT(500, 10);
ratelimit_state alloc_fail_ratelimit = KERN_RATELIMIT_INIT(500, 10);

// A free block on a buddy list starts with map count -128 and private = its order.
bool page_is_buddy(const page_record* page, const page_record* buddy, unsigned order) {
    return (buddy->flags & page_zone_mask) == (page->flags & page_zone_mask) &&
           buddy->map_count == map_count_buddy && buddy->private_word == order;
}

void mark_buddy(page_record* page, unsigned order) {
    page->private_word = order;
    page->map_count = map_count_buddy;
}
void clear_buddy(page_record* page) {
    page->private_word = 0;
    page->map_count = -1;
}

// Hands the upper halves of a block of order `high` back until it is of order `low`.
void block_expand(zone_record* z, page_record* page, unsigned low, unsigned high, u32 type) {
    u32 size = 1u << high;
    while (high > low) {
        high--;
        size >>= 1;
        page_record* half = page + size;
        list_add(&half->link, &z->free_area[high].lists[type]);
        z->free_area[high].count++;
        mark_buddy(half, high);
    }
}

page_record* take_first(zone_record* z, unsigned o, u32 type) {
    page_record* page = page_of_link(z->free_area[o].lists[type].next);
    list_del(&page->link);
    clear_buddy(page);
    z->free_area[o].count--;
    return page;
}

// The first block of the smallest list of its type from `order` up, split down to `keep`, or
// kept whole when it is no larger (`keep` is at least `order`); *got is the order taken.
page_record* take_smallest(zone_record* z, unsigned order, unsigned keep, u32 type, unsigned* got) {
    for (unsigned o = order; o < order_count; o++) {
        if (list_empty(&z->free_area[o].lists[type])) continue;
        page_record* page = take_first(z, o, type);
        unsigned k = o < keep ? o : keep;
        block_expand(z, page, k, o, type);
        *got = k;
        return page;
    }
    return nullptr;
}

page_record* buddy_take_smallest(zone_record* z, unsigned order, u32 type) {
    unsigned got;
    return take_smallest(z, order, order, type, &got);
}

// A refill's take of up to `want` single pages: a block whole when it fits, else split only
// down to the largest order that fits, so its pages go to the CPU's list without each being
// split off and marked on its own. Null when the type has no block; *order is the block's.
page_record* buddy_take_run(zone_record* z, u32 want, u32 type, unsigned* order) {
    return take_smallest(z, 0, 31 - unsigned(__builtin_clz(want)), type, order);
}

page_record* buddy_take_fallback(zone_record* z, unsigned order, u32 type) {
    for (int o = max_order; o >= int(order); o--) {
        for (u32 f : mobility_fallback_table[type]) {
            if (f == mobility_reserve) continue;
            order_free_lists* area = &z->free_area[o];
            if (list_empty(&area->lists[f])) continue;
            page_record* page = page_of_link(area->lists[f].next);
            u32 remainder = f;
            // Large steals (or reclaimable requests) claim the whole 512-page block so that
            // later requests of the same type find their pages together.
            if (o >= 4 || type == mobility_reclaimable || mobility_grouping_off) {
                u32 moved = block_free_pages_move(z, page, type);
                if (moved >= page_block_pages / 2 || mobility_grouping_off) page_block_type_set(page, type);
                remainder = type;
            }
            if (o >= int(page_block_order))
                for (u32 i = 0; i < (1u << (o - page_block_order)); i++)
                    page_block_type_set(page + i * page_block_pages, type);
            list_del(&page->link);
            clear_buddy(page);
            area->count--;
            block_expand(z, page, order, unsigned(o), remainder);
            tracepoint_fire(tracepoint_page_fallback, static_cast<const page_record*>(page), s32(order), s32(o),
                            s32(type), s32(f));
            return page;
        }
    }
    return nullptr;
}

// Zone lock held.
page_record* buddy_take(zone_record* z, unsigned order, u32 type) {
    for (;;) {
        page_record* page = buddy_take_smallest(z, order, type);
        if (!page && type != mobility_reserve) page = buddy_take_fallback(z, order, type);
        if (page) {
            tracepoint_fire(tracepoint_page_take, static_cast<const page_record*>(page), order, s32(type));
            return page;
        }
        if (type == mobility_reserve) return nullptr;
        type = mobility_reserve;
    }
}

// Merges a freed block with its free buddies and puts the result on its list; zone lock held.
//
//   idx within the 2048-page group     buddy = idx ^ 2^order      merged = idx & buddy
//   |---- block ----|---- buddy ----|   -> one block of order + 1 starting at `merged`
void buddy_merge_insert(zone_record* z, page_record* page, unsigned order, u32 type) {
    u32 pfn = page_to_pfn(page);
    u32 idx = pfn & ((1u << max_order) * 2 - 1);
    u32 group = pfn - idx;
    while (order < unsigned(max_order)) {
        u32 buddy_idx = idx ^ (1u << order);
        // A buddy beyond the record array has no record to read.
        if (group + buddy_idx >= page_frame_limit) break;
        page_record* buddy = pfn_to_page(group + buddy_idx);
        if (!page_is_buddy(page, buddy, order)) break;
        list_del(&buddy->link);
        z->free_area[order].count--;
        clear_buddy(buddy);
        idx &= buddy_idx;
        page = pfn_to_page(group + idx);
        order++;
    }
    mark_buddy(page, order);
    bool tail = false;
    if (order < unsigned(max_order) - 1) {
        // When the buddy one level up is free, this block is likely to merge soon: keep it at
        // the tail so the head blocks are handed out first.
        u32 combined = idx & (idx ^ (1u << order));
        u32 higher_buddy = group + (combined ^ (1u << (order + 1)));
        if (higher_buddy < page_frame_limit && page_is_buddy(page, pfn_to_page(higher_buddy), order + 1))
            tail = true;
    }
    if (tail)
        list_add_tail(&page->link, &z->free_area[order].lists[type]);
    else
        list_add(&page->link, &z->free_area[order].lists[type]);
    z->free_area[order].count++;
}

// Interrupts off.
void buddy_free_block(zone_record* z, page_record* page, unsigned order, u32 type) {
    spinlock_acquire(&z->lock);
    z->all_unreclaimable = 0;
    z->pages_scanned = 0;
    buddy_merge_insert(z, page, order, type);
    zone_counter_mod(z, stat_free_pages, long(1) << order);
    spinlock_release(&z->lock);
}

// Returns up to n pages of a CPU's lists to the buddy lists, taking the lists in turn and
// several pages from each; interrupts off. Returns the number returned.
u32 buddy_free_from_cpu_list(zone_record* z, u32 n, cpu_page_set* set) {
    spinlock_acquire(&z->lock);
    z->all_unreclaimable = 0;
    z->pages_scanned = 0;
    u32 to_free = n, freed = 0;
    int type = 0;
    u32 batch_free = 0;
    while (to_free) {
        list_node* list;
        int looked = 0;
        do {
            batch_free++;
            if (++type == int(mobility_pcp_types)) type = 0;
            list = &set->lists[type];
        } while (list_empty(list) && ++looked < int(mobility_pcp_types));
        if (list_empty(list)) break;  // the count was larger than the lists
        if (batch_free >= mobility_pcp_types) batch_free = to_free;
        do {
            page_record* page = page_of_link(list->prev);
            list_del(&page->link);
            tracepoint_fire(tracepoint_page_drain, static_cast<const page_record*>(page), 0u, s32(page->private_word));
            buddy_merge_insert(z, page, 0, u32(page->private_word));
            freed++;
        } while (--to_free && --batch_free && !list_empty(list));
    }
    zone_counter_mod(z, stat_free_pages, long(freed));
    spinlock_release(&z->lock);
    return freed;
}

cpu_page_set* cpu_set_of(zone_record* z, int cpu) { return per_cpu_ptr(z->cpu_sets, cpu); }

// The compound check on free: every tail must point to the head and the order must agree.
bool compound_check_clear(page_record* page, unsigned order) {
    bool ok = compound_order(page) == int(order) && order > 0;
    for (u32 i = 1; i < (1u << order); i++) {
        page_record* p = page + i;
        if (!page_flag_test(p, pg_tail) || p->private_word != uptr(page)) ok = false;
        p->flags &= ~page_flag(pg_tail);
        p->private_word = 0;
    }
    page->flags &= ~page_flag(pg_head);
    page[1].link.next = nullptr;
    page[1].link.prev = nullptr;
    if (!ok) bad_page_report(page, "broken compound block");
    return ok;
}

// A page is in a bad state when it is mapped, owned, referenced or has a flag of `bad`: one
// test of the four words or'ed together.
inline bool page_state_bad(const page_record* p, u32 bad) {
    return (u32(p->map_count + 1) | u32(uptr(p->owner)) | page_ref_count(p) | (p->flags & bad)) != 0;
}

inline bool pages_free_check(page_record* page, unsigned order) {
    if (uptr(page->owner) & 1) page->owner = nullptr;
    if (page_flag_test(page, pg_head) && !compound_check_clear(page, order)) return false;
    bool good = true;
    for (u32 i = 0; i < (1u << order); i++) {
        page_record* p = page + i;
        if (kern_unlikely(page_state_bad(p, page_flags_bad_on_free))) {
            bad_page_report(p, "bad state on free");
            good = false;
        } else if (p->flags & page_flags_cleared_on_free) {
            p->flags &= ~page_flags_cleared_on_free;
        }
    }
    return good;
}

__attribute__((always_inline)) inline bool prepare_new_block(page_record* page, unsigned order,
                                                             allocation_flags flags) {
    for (u32 i = 0; i < (1u << order); i++) {
        page_record* p = page + i;
        if (kern_unlikely(page_state_bad(p, page_flags_bad_on_prepare))) {
            bad_page_report(p, "bad state on allocation");
            return false;
        }
    }
    page->private_word = 0;
    __atomic_store_n(&page->ref_count, 1, __ATOMIC_RELAXED);
    if (flags & alloc_zero) {
        if (!page_is_high(page)) {
            memset(page_address(page), 0, size_t(page_size) << order);
        } else {
            // No linear address: one temporary map a page.
            for (u32 i = 0; i < (1u << order); i++) {
                void* a = temp_map_atomic(page + i);
                memset(a, 0, page_size);
                temp_map_atomic_release(a);
            }
        }
    }
    if (order && (flags & alloc_compound)) compound_block_prepare(page, order);
    return true;
}

cpu_page_set* cpu_set_at(zone_record* z, uptr cpu_offset) {
    return reinterpret_cast<cpu_page_set*>(reinterpret_cast<uptr>(z->cpu_sets) + cpu_offset);
}

// Refills an empty per-CPU list with up to a batch of pages; interrupts off.
__attribute__((noinline)) void cpu_list_refill(zone_record* z, cpu_page_set* set, list_node* list, bool cold,
                                               u32 type) {
    spinlock_acquire(&z->lock);
    list_node* prev = list;
    u32 taken = 0;
    while (taken < set->batch) {
        unsigned order = 0;
        page_record* p = buddy_take_run(z, set->batch - taken, type, &order);
        if (p)
            tracepoint_fire(tracepoint_page_take, static_cast<const page_record*>(p), order, s32(type));
        else if (!(p = buddy_take(z, 0, type)))
            break;
        // Keep the order in which the buddy lists gave the pages, a block's in address order.
        for (u32 i = 0; i < (1u << order); ++i) {
            if (cold)
                list_add_tail(&p[i].link, prev);
            else
                list_add(&p[i].link, prev);
            prev = &p[i].link;
            p[i].private_word = type;
        }
        taken += 1u << order;
    }
    zone_counter_mod(z, stat_free_pages, -long(taken));
    spinlock_release(&z->lock);
    set->count += taken;
}

// One zone's take: order 0 through this CPU's list, larger orders under the zone lock.
inline page_record* zone_take(zone_record* z, unsigned order, allocation_flags flags, u32 type) {
    u32 irq = irq_save();
    uptr cpu = this_cpu_offset();
    page_record* page = nullptr;
    if (kern_likely(order == 0)) {
        bool cold = flags & alloc_cold;
        cpu_page_set* set = cpu_set_at(z, cpu);
        list_node* list = &set->lists[type];
        if (kern_unlikely(list_empty(list))) cpu_list_refill(z, set, list, cold, type);
        if (kern_likely(!list_empty(list))) {
            page = page_of_link(cold ? list->prev : list->next);
            list_del(&page->link);
            set->count--;
        }
    } else {
        spinlock_acquire(&z->lock);
        page = buddy_take(z, order, type);
        if (page) zone_counter_mod(z, stat_free_pages, -(long(1) << order));
        spinlock_release(&z->lock);
    }
    if (page) memory_events_at(cpu)[ev_alloc_zone0 + zone_idx(z)] += 1u << order;
    irq_restore(irq);
    return page;
}

u32 free_pages_of(const zone_record* z) {
    long f = zone_stat_read(z, stat_free_pages);
    return f < 0 ? 0 : u32(f);
}

inline bool watermark_passes(zone_record* z, unsigned order, u32 mark, int class_zone, u32 mode, long free_pages) {
    long free = free_pages - (long(1) << order) + 1;
    long min = mark;
    if (mode & mode_high) min -= min / 2;
    if (mode & mode_harder) min -= min / 4;
    if (u32(free) <= u32(min + long(z->reserve[class_zone]))) return false;
    for (unsigned o = 0; o < order; o++) {
        free -= long(z->free_area[o].count) << o;
        min >>= mark_order_shift;
        if (free <= min) return false;
    }
    return true;
}

// Inlined into the fast path, where the mode is a constant; the slow path calls it out of line.
__attribute__((always_inline)) inline page_record* page_alloc_from_zones(allocation_flags flags, unsigned order,
                                                                         zone_list* zl, int highest, u32 mode,
                                                                         zone_record* preferred, u32 type) {
    int class_zone = zone_idx(preferred);
    for (zone_list_entry* e = zl->entries; e->zone; e++) {
        if (e->zone_idx > highest) continue;
        zone_record* z = e->zone;
        // Pages about to be dirtied go to zones under their share of the dirty limit, so that
        // no zone fills with pages reclaim cannot free before they are written.
        if ((flags & alloc_write) && (mode & mode_wmark_mask) == wmark_low && !zone_dirty_within_limit(z)) continue;
        // Placement sets are asked only once there is more than the top one.
        if ((mode & mode_placement) && kern_unlikely(__atomic_load_n(&placement_set_count, __ATOMIC_RELAXED) > 1) &&
            !placement_node_allowed_soft(0, flags))
            continue;
        if (!(mode & mode_ignore_wmark) &&
            !watermark_passes(z, order, z->watermark[mode & mode_wmark_mask], class_zone, mode, free_pages_of(z)))
            continue;
        for (;;) {
            page_record* page = zone_take(z, order, flags, type);
            if (!page) break;
            if (prepare_new_block(page, order, flags)) return page;
            // A bad block leaves the system's accounting; try the zone again.
        }
    }
    return nullptr;
}

__attribute__((noinline)) page_record* zone_walk_slow(allocation_flags flags, unsigned order, zone_list* zl,
                                                     int highest, u32 mode, zone_record* preferred, u32 type) {
    return page_alloc_from_zones(flags, order, zl, highest, mode, preferred, type);
}

zone_list_entry* preferred_entry_of(zone_list* zl, int highest) {
    for (zone_list_entry* e = zl->entries; e->zone; e++)
        if (e->zone_idx <= highest) return e;
    return nullptr;
}

// The first pass for a single page when the preferred zone passes its low mark and this
// CPU's list holds a page: the same steps as the zone walk, with nothing to loop over.
// Null sends the request through the walk, which starts again at the same zone.
__attribute__((always_inline)) inline page_record* order0_first_pass(zone_list_entry* e, allocation_flags flags,
                                                                     u32 type) {
    zone_record* z = e->zone;
    int idx = e->zone_idx;
    // Order 0 in its own class zone: the per-order part of the mark test has nothing to subtract.
    if (u32(free_pages_of(z)) <= z->watermark[wmark_low] + z->reserve[idx]) return nullptr;
    u32 irq = irq_save();
    uptr cpu = this_cpu_offset();
    bool cold = flags & alloc_cold;
    list_node* list = &cpu_set_at(z, cpu)->lists[type];
    page_record* page = nullptr;
    if (kern_likely(!list_empty(list))) {
        page = page_of_link(cold ? list->prev : list->next);
        list_del(&page->link);
        cpu_set_at(z, cpu)->count--;
        memory_events_at(cpu)[ev_alloc_zone0 + idx]++;
    }
    irq_restore(irq);
    if (page && kern_unlikely(!prepare_new_block(page, 0, flags))) page = nullptr;
    return page;
}

page_record* page_alloc_slow(allocation_flags flags, unsigned order, zone_list* zl, int highest,
                             zone_record* preferred, u32 type) {
    flags &= ~alloc_hardwall;
    u32 mode = wmark_min | (flags & alloc_high_priority);
    if (flags & alloc_may_sleep)
        mode |= mode_placement;
    else if (!(flags & alloc_no_reserves))
        mode |= mode_harder;
    task_record* self = in_interrupt() ? nullptr : current_task();
    bool reserves = self && self->stack && thread_flag_test(self->stack, tif_memory_reserve);
    for (;;) {
        reclaim_thread_wake(order, highest);
        page_record* page = zone_walk_slow(flags, order, zl, highest, mode, preferred, type);
        if (page) return page;
        // A task being killed for memory may use the reserves to get out.
        if (reserves && !(flags & alloc_no_reserves)) {
            page = zone_walk_slow(flags, order, zl, highest, mode_ignore_wmark, preferred, type);
            if (page || !(flags & alloc_no_fail)) break;
        }
        if (!(flags & alloc_may_sleep) || reserves) break;
        // Direct reclaim: what this task frees it may take at once.
        u32 freed = direct_reclaim(flags, order, zl);
        percpu_lists_drain_all();
        page = zone_walk_slow(flags, order, zl, highest, mode, preferred, type);
        if (page) return page;
        // Only allocations for a user task retry and take the out-of-memory road: a kernel
        // thread (or start-up, with no task at all) gets its refusal and copes with it.
        if (!self || !self->stack || (self->task_flags & task_flag_kernel_thread) || !self->own_address_space)
            break;
        bool may_retry = !(flags & alloc_no_retry) && (order <= 3 || (flags & (alloc_repeat | alloc_no_fail)));
        if (!freed && (flags & alloc_may_fs) && !(flags & alloc_no_retry)) {
            // Frozen tasks cannot exit: killing one frees nothing.
            if (__atomic_load_n(&oom_killer_off, __ATOMIC_ACQUIRE)) break;
            // The out-of-memory road: one task at a time over these zones, and a last try at
            // the high mark in case another one's kill already freed memory.
            if (!oom_zone_list_trylock(zl, flags)) {
                sleep_timeout_uninterruptible(1);
                continue;
            }
            page = zone_walk_slow(flags | alloc_hardwall, order, zl, highest, wmark_high | mode_placement,
                                  preferred, type);
            if (page) {
                oom_zone_list_unlock(zl, flags);
                return page;
            }
            if (order > 3 && !(flags & alloc_no_fail)) {
                oom_zone_list_unlock(zl, flags);
                break;
            }
            bool acted = oom_kill_entry(zl, flags, int(order), nullptr, false);
            oom_zone_list_unlock(zl, flags);
            if (!acted) break;
            reserves = self && self->stack && thread_flag_test(self->stack, tif_memory_reserve);
            continue;
        }
        if (!may_retry) break;
        // Wait for write-back to make pages freeable before scanning again.
        sleep_timeout_uninterruptible(2);
        reserves = self && self->stack && thread_flag_test(self->stack, tif_memory_reserve);
    }
    alloc_failure_report(flags, order, nullptr);
    return nullptr;
}

}  // namespace

mobility_type mobility_from_flags(allocation_flags flags) {
    if (mobility_grouping_off) return mobility_unmovable;
    if (flags & alloc_movable) return mobility_movable;
    if (flags & alloc_reclaimable) return mobility_reclaimable;
    return mobility_unmovable;
}

namespace {
__attribute__((always_inline)) inline page_record* page_alloc_attempt(allocation_flags flags, unsigned order,
                                                                      zone_list* zl, u32 type) {
    if (order > unsigned(max_order)) {
        if (!(flags & alloc_no_warn)) warn_once(&warned_order, "order above the largest block", flags, order);
        return nullptr;
    }
    // Every zone-bit value has its zone in the table; both mobility bits are a caller's slip,
    // served as movable.
    if ((flags & alloc_movable) && (flags & alloc_reclaimable))
        warn_once(&warned_mobility, "both movable and reclaimable", flags, order);
    int highest = highest_zone_for(flags);
    flags &= alloc_flags_allowed_mask;
    if (!zl->entries[0].zone) return nullptr;
    zone_list_entry* first = preferred_entry_of(zl, highest);
    if (!first) return nullptr;
    zone_record* preferred = first->zone;
    // The first pass is the walk's first zone: the same placement check (one node: node 0).
    if (kern_likely(order == 0) &&
        (kern_likely(__atomic_load_n(&placement_set_count, __ATOMIC_RELAXED) <= 1) ||
         placement_node_allowed_soft(0, flags | alloc_hardwall)))
        if (page_record* page = order0_first_pass(first, flags | alloc_hardwall, type)) return page;
    page_record* page = page_alloc_from_zones(flags | alloc_hardwall, order, zl, highest,
                                              wmark_low | mode_placement, preferred, type);
    if (!page) page = page_alloc_slow(flags, order, zl, highest, preferred, type);
    return page;
}
}  // namespace

page_record* page_alloc_core(allocation_flags flags, unsigned order, zone_list* zl, const void* node_mask) {
    (void)node_mask;  // one node
    u32 type = mobility_from_flags(flags);
    page_record* page = page_alloc_attempt(flags, order, zl, type);
    tracepoint_fire(tracepoint_page_alloc, static_cast<const page_record*>(page), order, flags, s32(type));
    return page;
}

u32 pages_alloc_run(allocation_flags flags, page_record** out, u32 n) {
    zone_list* zl = &memory_node.zonelist;
    int highest = highest_zone_for(flags);
    u32 type = mobility_from_flags(flags);
    flags &= alloc_flags_allowed_mask;
    if (!n || !zl->entries[0].zone) return 0;
    zone_list_entry* e = preferred_entry_of(zl, highest);
    if (!e) return 0;
    zone_record* z = e->zone;
    int idx = e->zone_idx;
    // The first pass's test: pages on a CPU's list are out of the free count already, so it
    // gives the same answer for each of them until the list is refilled from the zone.
    u32 mark = z->watermark[wmark_low] + z->reserve[idx];
    if (u32(free_pages_of(z)) <= mark) return 0;
    bool cold = flags & alloc_cold;
    u32 got = 0;
    u32 irq = irq_save();
    uptr cpu = this_cpu_offset();
    cpu_page_set* set = cpu_set_at(z, cpu);
    list_node* list = &set->lists[type];
    while (got < n) {
        if (kern_unlikely(list_empty(list))) {
            if (u32(free_pages_of(z)) <= mark) break;
            cpu_list_refill(z, set, list, cold, type);
            if (list_empty(list)) break;
        }
        page_record* page = page_of_link(cold ? list->prev : list->next);
        list_del(&page->link);
        set->count--;
        out[got++] = page;
    }
    memory_events_at(cpu)[ev_alloc_zone0 + idx] += got;
    irq_restore(irq);
    // A page in a bad state leaves the system's accounting, as in a single allocation.
    u32 kept = 0;
    for (u32 i = 0; i < got; ++i)
        if (kern_likely(prepare_new_block(out[i], 0, flags))) out[kept++] = out[i];
    return kept;
}

void* pages_get_free_address(allocation_flags flags, unsigned order) {
    // The block must have a kernel address: never from high memory.
    page_record* page = pages_alloc(flags & ~alloc_highmem, order);
    return page ? page_address(page) : nullptr;
}

void* page_get_zeroed(allocation_flags flags) { return pages_get_free_address(flags | alloc_zero, 0); }

void* pages_trim_exact(void* address, unsigned order, size_t size) {
    if (!address) return nullptr;
    page_block_split(virt_to_page(address), order);
    char* end = static_cast<char*>(address) + (size_t(page_size) << order);
    for (char* p = static_cast<char*>(address) + ((size + page_size - 1) & ~size_t(page_size - 1)); p < end;
         p += page_size)
        pages_free_by_address(p, 0);
    return address;
}

void* pages_alloc_exact(size_t size, allocation_flags flags) {
    if (size == 0) return nullptr;
    unsigned order = bit_length(u32((size - 1) >> page_shift));
    // The block is split into single pages, so it must not be compound.
    void* addr = pages_get_free_address(flags & ~alloc_compound, order);
    return pages_trim_exact(addr, order, size);
}

void* pages_alloc_exact_node(int node, size_t size, allocation_flags flags) {
    (void)node;
    return pages_alloc_exact(size, flags);
}

u32 free_block_split_out(page_record* page) {
    if (page->map_count != map_count_buddy) panic_halt("free_block_split_out: not a free block");
    unsigned order = unsigned(page->private_word);
    zone_record* z = page_zone(page);
    if (!zone_watermark_test(z, 0, z->watermark[wmark_low] + (1u << order), 0, 0, free_pages_of(z)))
        return 0;
    list_del(&page->link);
    z->free_area[order].count--;
    zone_counter_mod(z, stat_free_pages, -(long(1) << order));
    clear_buddy(page);
    for (u32 i = 0; i < (1u << order); i++) __atomic_store_n(&page[i].ref_count, 1, __ATOMIC_RELAXED);
    if (order >= page_block_order - 1)
        for (u32 i = 0; i < (1u << order); i += page_block_pages) page_block_type_set(page + i, mobility_movable);
    return 1u << order;
}

void pages_free_by_address(const void* address, unsigned order) {
    if (!address) return;
    uptr a = uptr(address);
    if (a < kernel_linear_base || (virt_to_phys(address) >> page_shift) >= lowmem_frame_limit ||
        (a & (page_size - 1))) {
        log_printf(KERN_WARNING "page allocator: free of %p outside the linear map\n", address);
        dump_call_stack();
        return;
    }
    pages_free_block(virt_to_page(address), order);
}

void pages_free_exact(void* address, size_t size) {
    char* p = static_cast<char*>(address);
    char* end = p + ((size + page_size - 1) & ~size_t(page_size - 1));
    for (; p < end; p += page_size) pages_free_by_address(p, 0);
}

namespace {

// A single page onto this CPU's list; inlined into pages_free_block, its common caller.
__attribute__((always_inline)) inline void cpu_list_free_one(page_record* page, bool cold) {
    tracepoint_fire(tracepoint_page_free, static_cast<const page_record*>(page), 0u);
    // The last reference is gone: no one else changes the flags now, so test before clearing.
    bool mlocked = page_flag_test(page, pg_mlocked);
    if (kern_unlikely(mlocked)) page_flag_clear(page, pg_mlocked);
    if (kern_unlikely(!pages_free_check(page, 0))) return;
    zone_record* z = page_zone(page);
    u32 type = page_block_type(page);
    page->private_word = type;
    u32 irq = irq_save();
    uptr cpu = this_cpu_offset();
    u32* events = memory_events_at(cpu);
    if (kern_unlikely(mlocked)) {
        zone_counter_mod(z, stat_mlocked, -1);
        events[ev_mlocked_freed]++;
    }
    events[ev_pages_freed]++;
    if (kern_unlikely(type == mobility_isolated)) {
        buddy_free_block(z, page, 0, type);
        irq_restore(irq);
        return;
    }
    if (type == mobility_reserve) type = mobility_movable;
    cpu_page_set* set = cpu_set_at(z, cpu);
    if (cold)
        list_add_tail(&page->link, &set->lists[type]);
    else
        list_add(&page->link, &set->lists[type]);
    set->count++;
    if (kern_unlikely(set->count >= set->high)) set->count -= buddy_free_from_cpu_list(z, set->batch, set);
    irq_restore(irq);
}

}  // namespace

void page_free_to_cpu_list(page_record* page, bool cold) { cpu_list_free_one(page, cold); }

namespace {
// The last reference of a page on an LRU list: off the list before the allocator sees it.
inline void page_free_single(page_record* page) {
    if (page_flag_test(page, pg_lru)) page_lru_remove_at_free(page);
    cpu_list_free_one(page, false);
}
// The last reference of a compound page: its destructor, kept in the second page record,
// takes it off its LRU list and frees the block.
inline void page_free_compound(page_record* head) { reinterpret_cast<compound_destructor>(head[1].link.next)(head); }
}  // namespace

void pages_free_block(page_record* page, unsigned order) {
    if (page_ref_count(page) == 0) {
        // A second free: report it rather than merge the block twice.
        bad_page_report(page, "freed with a reference count of 0");
        return;
    }
    if (!page_ref_put_test(page)) return;
    if (order == 0)
        cpu_list_free_one(page, false);
    else
        pages_free_to_buddy(page, order);
}

void page_list_free(list_node* list, bool cold) {
    while (!list_empty(list)) {
        page_record* page = page_of_link(list->next);
        list_del(&page->link);
        memory_event_add(ev_pcp_batch_freed, 1);
        tracepoint_fire(tracepoint_page_free_batched, static_cast<const page_record*>(page), s32(cold));
        page_free_to_cpu_list(page, cold);
    }
}

void pages_free_to_buddy(page_record* page, unsigned order) {
    tracepoint_fire(tracepoint_page_free, static_cast<const page_record*>(page), u32(order));
    bool mlocked = page_flag_test_clear(page, pg_mlocked);
    if (!pages_free_check(page, order)) return;
    zone_record* z = page_zone(page);
    u32 irq = irq_save();
    if (mlocked) {
        zone_counter_mod(z, stat_mlocked, -1);
        memory_event_add(ev_mlocked_freed, 1);
    }
    memory_event_add(ev_pages_freed, 1u << order);
    buddy_free_block(z, page, order, page_block_type(page));
    irq_restore(irq);
}

void compound_block_free(page_record* page) {
    if (page_flag_test(page, pg_lru)) page_lru_remove_at_free(page);
    unsigned order = unsigned(compound_order(page));
    if (order == 0)
        page_free_to_cpu_list(page, false);
    else
        pages_free_to_buddy(page, order);
}

namespace {
// One reference less; true when it was the last. A count already at 0 is reported and left.
bool page_ref_put_checked(page_record* page) {
    if (page_ref_count(page) == 0) {
        bad_page_report(page, "reference dropped below 0");
        return false;
    }
    return page_ref_put_test(page);
}
}  // namespace

namespace {
// Huge pages pin their tails one by one (the head's count raised, the tail's map count as the
// pin); every other compound block counts a reference on any of its pages on its head.
bool tail_pinned(const page_record* head) {
    return page_flag_test(head, pg_head) &&
           head[1].link.next == reinterpret_cast<list_node*>(reinterpret_cast<void*>(&huge_page_free));
}

bool ref_get_unless_zero(page_record* p) {
    u32 c = __atomic_load_n(&p->ref_count, __ATOMIC_RELAXED);
    while (c)
        if (__atomic_compare_exchange_n(&p->ref_count, &c, c + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
            return true;
    return false;
}

void head_free(page_record* head) {
    if (page_flag_test(head, pg_head))
        page_free_compound(head);
    else
        page_free_single(head);
}
}  // namespace

bool page_ref_take_tail(page_record* page) {
    if (!page_flag_test(page, pg_tail)) return false;
    auto* head = reinterpret_cast<page_record*>(page->private_word);
    if (head == page || !ref_get_unless_zero(head)) return false;
    if (page_flag_test(page, pg_tail)) {
        __atomic_fetch_add(&page->map_count, 1, __ATOMIC_RELAXED);
        return true;
    }
    page_ref_drop(head);
    return false;
}

void page_ref_drop_compound(page_record* page) {
    if (page_flag_test(page, pg_tail) && tail_pinned(compound_head(page))) {
        auto* head = reinterpret_cast<page_record*>(page->private_word);
        if (head == page || !ref_get_unless_zero(head)) {
            if (page_ref_put_checked(page)) page_free_single(page);
            return;
        }
        if (page_flag_test(page, pg_tail)) {
            // The extra reference, the pin, then the head reference the pin stood for.
            __atomic_sub_fetch(&head->ref_count, 1, __ATOMIC_ACQ_REL);
            __atomic_fetch_sub(&page->map_count, 1, __ATOMIC_RELAXED);
            if (page_ref_put_checked(head)) head_free(head);
            return;
        }
        if (page_ref_put_checked(head)) page_free_single(head);
        if (page_ref_put_checked(page)) page_free_single(page);
        return;
    }
    // A reference on any page of a block is one on its head: no tail is pinned on its own.
    page_record* head = compound_head(page);
    if (!page_ref_put_checked(head)) return;
    head_free(head);
}

void page_ref_drop(page_record* page) {
    if (page_flag_test(page, pg_head) || page_flag_test(page, pg_tail)) {
        page_ref_drop_compound(page);
        return;
    }
    if (page_ref_put_checked(page)) page_free_single(page);
}

void compound_block_prepare(page_record* page, unsigned order) {
    page[1].link.next = reinterpret_cast<list_node*>(&compound_block_free);
    page[1].link.prev = reinterpret_cast<list_node*>(uptr(order));
    page_flag_set(page, pg_head);
    for (u32 i = 1; i < (1u << order); i++) {
        page_record* p = page + i;
        page_flag_set(p, pg_tail);
        __atomic_store_n(&p->ref_count, 0, __ATOMIC_RELAXED);
        p->private_word = uptr(page);
    }
}

void page_block_split(page_record* page, unsigned order) {
    for (u32 i = 1; i < (1u << order); i++) __atomic_store_n(&page[i].ref_count, 1, __ATOMIC_RELAXED);
}

void cpu_page_lists_drain(int cpu) {
    for (zone_record& z : memory_node.zones) {
        if (!zone_populated(&z)) continue;
        u32 irq = irq_save();
        cpu_page_set* set = cpu_set_of(&z, cpu);
        buddy_free_from_cpu_list(&z, set->count, set);
        set->count = 0;
        irq_restore(irq);
    }
}

void cpu_page_lists_drain_local() { cpu_page_lists_drain(this_cpu_id()); }

namespace {
void page_lists_drain_call(void*) { cpu_page_lists_drain_local(); }
}  // namespace

int page_alloc_cpu_event(notify_block*, unsigned long event, void* hcpu) {
    // A dead CPU's cached pages go back to the buddy lists and its event counts to this CPU.
    // Its LRU batches are applied first, so the pages they free reach its lists too.
    // Its statistics differences are folded too, and a CPU that comes online starts its fold.
    int cpu = int(reinterpret_cast<uptr>(hcpu));
    if (cpu < 0 || cpu >= max_cpus) return 1;
    if ((event & ~0x10ul) == 7 && cpu != this_cpu_id()) {
        lru_drain_cpu(cpu);
        cpu_page_lists_drain(cpu);
        event_counters_fold_cpu(cpu);
        vm_stats_fold_cpu(cpu);
    } else if ((event & ~0x10ul) == 2) {
        vm_stats_cpu_start(cpu);
    }
    return 1;
}

void percpu_lists_drain_all() {
    // Another CPU's lists are touched only by that CPU (with interrupts off): each drains its
    // own through a call. A caller in interrupt context or with interrupts off cannot wait for
    // the others (they may be waiting for it): it drains its own.
    if (!irqs_enabled() || in_interrupt()) {
        cpu_page_lists_drain_local();
        return;
    }
    cross_call_all(page_lists_drain_call, nullptr, true);
}

bool zone_watermark_test(zone_record* z, unsigned order, u32 mark, int class_zone, u32 mode, long free_pages) {
    return watermark_passes(z, order, mark, class_zone, mode, free_pages);
}

bool zone_mark_check(zone_record* z, unsigned order, u32 mark, int class_zone, u32 mode) {
    return zone_watermark_test(z, order, mark, class_zone, mode, free_pages_of(z));
}

bool zone_mark_check_exact(zone_record* z, unsigned order, u32 mark, int class_zone, u32 mode) {
    // The zone counter is kept exact (no per-CPU deltas yet), so the two tests agree.
    return zone_mark_check(z, order, mark, class_zone, mode);
}

void alloc_failure_report(allocation_flags flags, unsigned order, const char* fmt, ...) {
    if (flags & alloc_no_warn) return;
    if (!ratelimit_allow(&alloc_fail_ratelimit, __func__)) return;
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        log_vprintf(fmt, ap);
        va_end(ap);
    }
    log_printf(KERN_WARNING "page allocation failure: order %u, flags %#x\n", order, flags);
    if (!in_interrupt() && current_task()) placement_oom_info_print(current_task());
    dump_call_stack();
    for (zone_record& z : memory_node.zones) {
        if (!zone_populated(&z)) continue;
        log_printf(KERN_INFO "%s free:%ukB min:%ukB low:%ukB high:%ukB present:%ukB\n", z.name,
                   free_pages_of(&z) * 4, z.watermark[0] * 4, z.watermark[1] * 4, z.watermark[2] * 4,
                   z.present_pages * 4);
    }
}

void page_record_dump(const page_record* page) {
    log_printf(KERN_ALERT "page:%p count:%u mapcount:%d owner:%p index:%#x flags:%#x\n",
               static_cast<const void*>(page), page->ref_count, page->map_count + 1, page->owner,
               page->index, page->flags);
}

void bad_page_report(page_record* page, const char* reason) {
    if (!ratelimit_allow(&bad_page_limit, __func__)) return;
    log_printf(KERN_ALERT "bad page state (frame %#x): %s\n", page_to_pfn(page), reason);
    page_record_dump(page);
    dump_call_stack();
}

u32 page_block_flags_get(const page_record* page, int first_bit, int last_bit) {
    const zone_record* z = page_zone(page);
    u32 bit = 3 * ((page_to_pfn(page) - (z->first_pfn & ~(page_block_pages - 1))) >> page_block_order);
    u32 value = 0;
    for (int b = first_bit; b <= last_bit; b++)
        if (z->page_block_flags[(bit + b) / 32] & (1u << ((bit + b) % 32))) value |= 1u << (b - first_bit);
    return value;
}

void page_block_flags_set(page_record* page, u32 value, int first_bit, int last_bit) {
    zone_record* z = page_zone(page);
    u32 bit = 3 * ((page_to_pfn(page) - (z->first_pfn & ~(page_block_pages - 1))) >> page_block_order);
    for (int b = first_bit; b <= last_bit; b++) {
        u32 w = (bit + b) / 32, m = 1u << ((bit + b) % 32);
        if (value & (1u << (b - first_bit)))
            z->page_block_flags[w] |= m;
        else
            z->page_block_flags[w] &= ~m;
    }
}

void page_block_type_set(page_record* page, u32 type) {
    page_block_flags_set(page, mobility_grouping_off ? 0 : type, 0, 2);
}

u32 block_free_pages_move(zone_record* z, page_record* page, u32 type) {
    u32 pfn = page_to_pfn(page);
    u32 block = pfn & ~(page_block_pages - 1);
    u32 start = block < z->first_pfn ? pfn : block;
    u32 end = block + page_block_pages - 1;
    if (end >= z->first_pfn + z->spanned_pages || end >= page_frame_limit) return 0;
    u32 moved = 0;
    for (u32 f = start; f <= end;) {
        page_record* p = pfn_to_page(f);
        if (p->map_count != map_count_buddy) {
            f++;
            continue;
        }
        u32 order = u32(p->private_word);
        list_del(&p->link);
        list_add(&p->link, &z->free_area[order].lists[type]);
        f += 1u << order;
        moved += 1u << order;
    }
    return moved;
}

}  // namespace kern
