// One reclaim pass over a zone: scan counts from the list sizes and the priority, refills of
// the inactive file list from the active one, and batches of at most 32 inactive pages taken
// off their list, offered to page-list reclaim and put back when they survive.
#include "base/assertion.h"
#include "base/block/block_layer.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "base/spinlock.h"
#include "core/process/task_record.h"
#include "core/signals/signal.h"
#include "memory/cache/dirty_throttle.h"
#include "memory/cache/page_cache.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/memory_stats.h"
#include "memory/pages/page_record.h"
#include "memory/reclaim/lru.h"
#include "memory/groups/memgroup.h"
#include "memory/reclaim/reclaim.h"
#include "memory/reclaim/reclaim_trace.h"
#include "memory/space/address_space.h"
#include "memory/space/rmap.h"
#include "vfs/block/block_buffer.h"
#include "vfs/writeback/backing_device.h"

namespace kern {

namespace {

page_record* page_of(list_node* l) {
    return reinterpret_cast<page_record*>(reinterpret_cast<char*>(l) - offsetof(page_record, link));
}

bool ref_take_unless_zero(page_record* p) {
    u32 c = page_ref_count(p);
    while (c != 0)
        if (__atomic_compare_exchange_n(&p->ref_count, &c, c + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
            return true;
    return false;
}

bool running_reclaimer() {
    task_record* t = current_task();
    return t && (t->task_flags & task_flag_reclaimer);
}

bool page_is_file(const page_record* p) { return !page_flag_test(p, pg_swap_backed); }

// Puts the refilled pages at the head of list `to` and drops their isolation references;
// pages whose last reference went meanwhile end on `to_free`. The zone's LRU lock held.
u32 lru_move_list_back(zone_record* z, list_node* pages, list_node* to_free, int to, list_node* compound) {
    u32 moved = 0;
    while (!list_empty(pages)) {
        page_record* p = page_of(pages->prev);
        list_del(&p->link);
        page_flag_set(p, pg_lru);
        if (to == lru_active_file || to == lru_active_anon) page_flag_set(p, pg_active);
        lru_link(z, p, to, false);
        moved++;
        if (page_ref_put_test(p)) {
            page_flag_clear(p, pg_lru);
            page_flag_clear(p, pg_active);
            lru_unlink(z, p, to);
            list_add(&p->link, page_flag_test(p, pg_head) ? compound : to_free);
        }
    }
    if (to == lru_inactive_file || to == lru_inactive_anon) memory_event_add(ev_deactivated, moved);
    return moved;
}

void lru_refill_active_file(u32 count, zone_record* z, memgroup_record* group, reclaim_control* rc) {
    lru_drain_this_cpu();
    rc->mode = reclaim_mode_single | reclaim_mode_async;
    u32 mode = isolate_active;
    if (!rc->may_write) mode |= isolate_clean;
    if (!rc->may_unmap) mode |= isolate_unmapped;
    list_node taken, active, inactive, to_free, compound;
    list_init(&taken);
    list_init(&active);
    list_init(&inactive);
    list_init(&to_free);
    list_init(&compound);
    u32 scanned = 0, n;
    {
        spinlock_irqsave_guard g(&z->lru_lock);
        n = lru_isolate_batch(count, z, group, &taken, &scanned, rc, mode, true, true);
        if (!rc->target_group) z->pages_scanned += scanned;
        memory_event_add(memory_event(ev_refill_zone0 + zone_idx(z)), scanned);
        zone_counter_mod(z, stat_isolated_file, long(n));
    }
    while (!list_empty(&taken)) {
        voluntary_resched();
        page_record* p = page_of(taken.prev);
        list_del(&p->link);
        if (!page_evictable_check(p, nullptr)) {
            zone_counter_mod(z, stat_isolated_file, -1);
            n--;
            lru_putback_page(p);
            continue;
        }
        // Over the limit of buffer records: the ones of pages on their way to the inactive
        // list go now, while nobody holds the page.
        if (buffer_count_excessive && (page_flag_test(p, pg_private) || page_flag_test(p, pg_private_2)) &&
            page_trylock(p)) {
            page_release_private(p, rc->alloc_flags);
            page_unlock_and_wake(p);
        }
        u32 region_flags = 0;
        if (page_referenced(p, false, rc->target_group, &region_flags) && (region_flags & rf_exec)) {
            // Program text keeps its place: it is what a busy machine wants back first.
            list_add(&p->link, &active);
            continue;
        }
        page_flag_clear(p, pg_active);
        list_add(&p->link, &inactive);
    }
    {
        spinlock_irqsave_guard g(&z->lru_lock);
        lru_move_list_back(z, &active, &to_free, lru_active_file, &compound);
        lru_move_list_back(z, &inactive, &to_free, lru_inactive_file, &compound);
        zone_counter_mod(z, stat_isolated_file, -long(n));
    }
    while (!list_empty(&compound)) {
        page_record* p = page_of(compound.next);
        list_del(&p->link);
        compound_block_free(p);
    }
    page_list_free(&to_free, true);
}

// The inactive file list is low when it holds fewer pages than the active one.
bool inactive_file_low(zone_record* z, memgroup_record* group) {
    if (group) return memgroup_inactive_file_low(group, z);
    return lru_list_size(z, lru_inactive_file) < lru_list_size(z, lru_active_file);
}

// Puts the survivors of a batch back on their lists.
void lru_putback_inactive(list_node* list) {
    while (!list_empty(list)) {
        page_record* p = page_of(list->prev);
        list_del(&p->link);
        lru_putback_page(p);
    }
}

}  // namespace

long lru_list_size(zone_record* z, int list) {
    long n = zone_stat_read(z, stat_lru_first + list);
    return n > 0 ? n : 0;
}

long zone_file_lru_pages(zone_record* z) {
    return lru_list_size(z, lru_inactive_file) + lru_list_size(z, lru_active_file);
}

long file_lru_pages_global() {
    long a = global_stat_read(stat_lru_first + int(lru_inactive_file));
    long b = global_stat_read(stat_lru_first + int(lru_active_file));
    return (a > 0 ? a : 0) + (b > 0 ? b : 0);
}

int page_evictable_check(page_record* page, region_record* region) {
    file_mapping_record* m = page_mapping(page);
    if (m && (m->flags & mapping_flag_unevictable)) return 0;
    if (page_flag_test(page, pg_mlocked)) return 0;
    if (region && (region->flags & (rf_special | rf_locked | rf_huge | rf_driver_pages)) == rf_locked) {
        if (!(__atomic_fetch_or(&page->flags, page_flag(pg_mlocked), __ATOMIC_RELAXED) & page_flag(pg_mlocked)))
            page_zone_counter_inc(page, stat_mlocked);
        return 0;
    }
    return 1;
}

int lru_isolate_check(page_record* page, u32 mode, bool file) {
    if (!page_flag_test(page, pg_lru)) return -einval;
    if ((mode & (isolate_active | isolate_inactive)) != (isolate_active | isolate_inactive)) {
        if (page_flag_test(page, pg_active) != bool(mode & isolate_active)) return -einval;
        if (page_is_file(page) != file) return -einval;
    }
    if (page_flag_test(page, pg_unevictable)) return -einval;
    if ((mode & isolate_clean) && (page_flag_test(page, pg_writeback) || page_flag_test(page, pg_dirty)))
        return -ebusy;
    if ((mode & isolate_unmapped) && page->map_count >= 0) return -ebusy;
    if (!ref_take_unless_zero(page)) return -ebusy;
    page_flag_clear(page, pg_lru);
    return 0;
}

u32 lru_isolate_batch(u32 count, zone_record* z, memgroup_record* group, list_node* dst, u32* scanned,
                      reclaim_control* rc, u32 mode, bool active, bool file) {
    list_node* src = &memgroup_zone_list_set(z, group)[lru_inactive_anon + (active ? 1 : 0) + (file ? 2 : 0)];
    int src_index = lru_inactive_anon + (active ? 1 : 0) + (file ? 2 : 0);
    u32 taken = 0, scan = 0, block_taken = 0, block_dirty = 0, block_failed = 0;
    bool block = (rc->mode & reclaim_mode_block) && rc->order > 0;
    for (; scan < count && !list_empty(src); scan++) {
        page_record* p = page_of(src->prev);
        int r = lru_isolate_check(p, mode, file);
        if (r == -ebusy) {
            list_del(&p->link);
            list_add(&p->link, src);
            continue;
        }
        KERN_ASSERT(r == 0);
        int list = page_flag_test(p, pg_active) ? src_index | 1 : src_index & ~1;
        lru_unlink(z, p, list);
        list_add(&p->link, dst);
        taken++;
        if (!block) continue;
        // Block reclaim: the neighbours inside the order-aligned block go with it, so that
        // freeing them gives the allocator a whole block.
        u32 pfn = page_to_pfn(p);
        u32 start = pfn & ~((1u << rc->order) - 1), end = start + (1u << rc->order);
        for (u32 f = start; f < end && f < page_frame_limit; f++) {
            if (f == pfn) continue;
            page_record* q = pfn_to_page(f);
            if (page_zone_index(q) != page_zone_index(p) || page_flag_test(q, pg_swap_backed)) {
                block_failed++;
                break;
            }
            if (lru_isolate_check(q, mode, file) == 0) {
                lru_unlink(z, q, page_lru_list(q));
                list_add(&q->link, dst);
                taken++;
                block_taken++;
                if (page_flag_test(q, pg_dirty)) block_dirty++;
                scan++;
            } else if (page_flag_test(q, pg_tail) || page_ref_count(q) != 0) {
                block_failed++;
                break;
            }
        }
    }
    *scanned = scan;
    if (kern_unlikely(__atomic_load_n(&tracepoint_reclaim_lru_isolate.enabled, __ATOMIC_RELAXED))) {
        lru_isolate_trace t = {rc->order, count, scan, taken, block_taken, block_dirty, block_failed, mode,
                               file ? 1 : 0};
        tracepoint_fire(tracepoint_reclaim_lru_isolate, static_cast<const lru_isolate_trace*>(&t));
    }
    return taken;
}

int lru_isolate_page(page_record* page) {
    if (!page_flag_test(page, pg_lru)) return -ebusy;
    zone_record* z = page_zone(page);
    spinlock_irqsave_guard g(&z->lru_lock);
    if (!page_flag_test(page, pg_lru)) return -ebusy;
    page_ref_get(compound_head(page));
    page_flag_clear(page, pg_lru);
    lru_unlink(z, page, page_lru_list(page));
    return 0;
}

void lru_putback_page(page_record* page) {
    bool active = page_flag_test_clear(page, pg_active);
    bool was_unevictable = page_flag_test(page, pg_unevictable);
    int list;
    for (;;) {
        page_flag_clear(page, pg_unevictable);
        if (page_evictable_check(page, nullptr)) {
            list = page_lru_base(page) + (active ? 1 : 0);
            if (active) page_flag_set(page, pg_active);
            lru_add_page_fresh(page, list);
            break;
        }
        list = lru_unevictable;
        lru_add_unevictable(page);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        // Its file may have been unlocked while it went on the list.
        if (page_evictable_check(page, nullptr) && lru_isolate_page(page) == 0) {
            page_ref_drop(page);
            continue;
        }
        break;
    }
    if (was_unevictable && list != lru_unevictable) memory_event_add(ev_unevictable_rescued, 1);
    else if (!was_unevictable && list == lru_unevictable) memory_event_add(ev_unevictable_culled, 1);
    page_ref_drop(page);
}

namespace {
// Near an empty list the two counts are a few pages, less than CPUs may hold unfolded: the
// wait goes by the exact figures, or a difference no CPU folds would keep it going for ever.
bool too_many_isolated(zone_record* z, int iso_item, int inactive_list) {
    if (zone_stat_read(z, iso_item) <= lru_list_size(z, inactive_list)) return false;
    return zone_stat_read_exact(z, iso_item) > zone_stat_read_exact(z, stat_lru_first + inactive_list);
}
}  // namespace

u32 lru_shrink_inactive(u32 count, zone_record* z, memgroup_record* group, reclaim_control* rc, int priority,
                        bool file) {
    bool reclaimer = running_reclaimer();
    bool global = !rc->target_group;
    int iso_item = file ? stat_isolated_file : stat_isolated_anon;
    int inactive_list = file ? lru_inactive_file : lru_inactive_anon;
    // Direct reclaimers that between them hold more than the inactive list wait, rather than
    // strip the list and declare the machine out of memory.
    while (global && !reclaimer && too_many_isolated(z, iso_item, inactive_list)) {
        device_congestion_sleep(0, 10);
        task_record* t = current_task();
        if (t && fatal_signal_pending(t)) return reclaim_batch;
    }
    if (rc->order > 3 || (rc->order > 0 && priority < 10))
        rc->mode = reclaim_mode_block | reclaim_mode_async;
    else
        rc->mode = reclaim_mode_single | reclaim_mode_async;
    u32 mode = isolate_inactive;
    if (rc->mode & reclaim_mode_block) mode |= isolate_active;
    if (!rc->may_unmap) mode |= isolate_unmapped;
    if (!rc->may_write) mode |= isolate_clean;

    lru_drain_this_cpu();
    list_node pages;
    list_init(&pages);
    u32 scanned = 0, taken = 0, taken_anon = 0, taken_file = 0;
    {
        spinlock_irqsave_guard g(&z->lru_lock);
        taken = lru_isolate_batch(count, z, group, &pages, &scanned, rc, mode, false, file);
        if (global) {
            z->pages_scanned += scanned;
            memory_event_add(memory_event((reclaimer ? ev_scan_reclaimer0 : ev_scan_direct0) + zone_idx(z)), scanned);
        }
        for (list_node* l = pages.next; l != &pages; l = l->next) {
            page_record* p = page_of(l);
            if (page_flag_test_clear(p, pg_active)) memory_event_add(ev_deactivated, 1);
            if (page_is_file(p)) taken_file++; else taken_anon++;
        }
        zone_counter_mod(z, stat_isolated_anon, long(taken_anon));
        zone_counter_mod(z, stat_isolated_file, long(taken_file));
    }
    if (!taken) return 0;
    u32 dirty = 0, writeback = 0;
    u32 freed = page_list_reclaim(&pages, z, rc, priority, &dirty, &writeback);
    // Stalling is worth it when a large block is wanted and the easy pass left pages behind.
    if (!reclaimer && !(rc->mode & reclaim_mode_single) && freed != taken &&
        priority <= (rc->order > 3 ? 12 : 4)) {
        rc->mode = reclaim_mode_block | reclaim_mode_sync;
        freed += page_list_reclaim(&pages, z, rc, priority, &dirty, &writeback);
    }
    if (global)
        memory_event_add(memory_event((reclaimer ? ev_steal_reclaimer0 : ev_steal_direct0) + zone_idx(z)), freed);
    lru_putback_inactive(&pages);
    zone_counter_mod(z, stat_isolated_anon, -long(taken_anon));
    zone_counter_mod(z, stat_isolated_file, -long(taken_file));
    if (writeback && writeback >= (taken >> (12 - priority))) zone_congestion_wait(z->flags & zone_flag_congested, 0, 10);
    s32 flags = (rc->mode & reclaim_mode_sync) ? reclaim_trace_mixed | reclaim_trace_sync
                                               : (file ? reclaim_trace_file : reclaim_trace_anon) | reclaim_trace_async;
    tracepoint_fire(tracepoint_reclaim_shrink_inactive, s32(memory_node.node_id), s32(zone_idx(z)), scanned, freed,
                    u32(priority), flags);
    return freed;
}

long lru_pair_list_size(zone_record* z, memgroup_record* group, int list) {
    return group ? long(memgroup_zone_list_count(group, z, list)) : lru_list_size(z, list);
}

void lru_shrink_zone(zone_record* z, memgroup_record* group, reclaim_control* rc, int priority) {
    bool force = rc->target_group || (running_reclaimer() && z->all_unreclaimable);
    u32 counts[4];
    for (int l = 0; l < 4; l++) {
        u32 n = u32(lru_pair_list_size(z, group, l)) >> priority;
        if (!n && force) n = reclaim_batch;
        // No swap: anonymous pages are never reclaimed, so their lists get no share.
        counts[l] = (l == lru_inactive_file || l == lru_active_file) ? n : 0;
    }
    u32 freed = 0;
    // The pass's write-outs are held back and joined into runs; the plug sends them whenever
    // the pass sleeps or yields, when it holds its limit, and at the end.
    io_plug plug;
    io_plug_start(&plug);
    while (counts[lru_inactive_anon] || counts[lru_inactive_file] || counts[lru_active_file]) {
        for (int l = 0; l < 4; l++) {
            if (!counts[l]) continue;
            u32 m = counts[l] < reclaim_batch ? counts[l] : reclaim_batch;
            counts[l] -= m;
            bool file = l >= lru_inactive_file;
            if (l == lru_inactive_anon || l == lru_inactive_file)
                freed += lru_shrink_inactive(m, z, group, rc, priority, file);
            else if (file && inactive_file_low(z, group))
                lru_refill_active_file(m, z, group, rc);
        }
        if (freed >= rc->to_reclaim && priority < reclaim_priority_default) break;
    }
    io_plug_finish(&plug);
    rc->reclaimed += freed;
    reclaim_writeback_throttle(rc->alloc_flags);
}

}  // namespace kern
