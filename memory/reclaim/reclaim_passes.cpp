// Reclaim drivers: direct reclaim from the allocator and the node's reclaim thread, both
// running passes over the zones at falling priorities and asking the cache-shrink callbacks
// for objects in proportion to the pages they scanned.
#include "memory/reclaim/reclaim.h"

#include "base/log.h"
#include "base/sched_api.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_record.h"
#include "memory/cache/shrinker.h"
#include "memory/pages/memory_stats.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "memory/reclaim/lru.h"
#include "memory/reclaim/reclaim_trace.h"
#include "memory/groups/memgroup.h"
#include "sched/core/run_queue.h"
#include "sched/waits/wait.h"
#include "services/delay_accounting.h"
#include "services/freezer.h"
#include "services/placement_set.h"
#include "vfs/block/block_buffer.h"
#include "vfs/writeback/backing_device.h"
#include "vfs/writeback/writeback.h"

namespace kern {

namespace {

// The single queue the reclaim thread sleeps on. reclaim_thread_start publishes its address in
// memory_node, and reclaim_thread_wake wakes at most one waiter from it.
wait_head_record reclaim_wait_queue = WAIT_HEAD_INIT(reclaim_wait_queue);
// Null while no reclaim thread is registered: waking and stopping then do nothing, and only then
// does reclaim_thread_start spawn one.
task_record* reclaim_task;

constexpr u32 alloc_kernel_io_fs = 0xd0;

// Null when there is no current task or the task has no record attached. The reclaim thread
// attaches a local of its main function, so the pointer is valid only while that function runs.
reclaim_state_record* task_reclaim_state() {
    task_record* t = current_task();
    return t ? static_cast<reclaim_state_record*>(t->reclaim_record) : nullptr;
}

// Pages the object allocator gave back meanwhile, counted once.
u32 reclaim_state_take() {
    reclaim_state_record* s = task_reclaim_state();
    if (!s) return 0;
    u32 n = s->reclaimed_slab;
    s->reclaimed_slab = 0;
    return n;
}

bool zone_high_ok(zone_record* z, int order, int class_zone, u32 extra = 0) {
    return zone_mark_check_exact(z, unsigned(order), z->watermark[wmark_high] + extra, class_zone, 0);
}

// For order 0 every populated zone must be above its high mark or unreclaimable. For higher orders
// a quarter of the present pages is enough: with zones of 4000 and 12000 pages and only the
// smaller one fine, 4000 >= 16000 / 4 lets the thread sleep. Unreclaimable zones count as
// balanced, since more passes over them would gain nothing.
bool node_balanced_for_sleep(int order, int index) {
    u32 present = 0, balanced = 0;
    bool all_ok = true;
    for (int i = 0; i <= index; i++) {
        zone_record* z = &memory_node.zones[i];
        if (!zone_populated(z)) continue;
        present += z->present_pages;
        if (z->all_unreclaimable || zone_high_ok(z, order, i))
            balanced += z->present_pages;
        else
            all_ok = false;
    }
    return order ? balanced >= present / 4 : all_ok;
}

void reclaim_thread_try_sleep(int order, int index) {
    if (system_thread_stop_requested()) return;
    if (__atomic_load_n(&freeze_in_progress_count, __ATOMIC_ACQUIRE) && task_should_freeze(current_task())) return;
    wait_entry_record e;
    wait_entry_init(&e, current_task(), wake_entry_and_unlink);
    // Queue first and test the marks afterwards: a wake-up that arrives between the test and the
    // sleep then still finds the entry and is not lost.
    wait_entry_prepare(&reclaim_wait_queue, &e, u32(task_state_interruptible));
    if (node_balanced_for_sleep(order, index)) {
        // A short nap first: a wake-up this soon means memory is still short.
        long left = sleep_timeout(10);
        if (left) {
            memory_event_add(ev_reclaimer_low_mark_quick, 1);
            wait_entry_finish(&reclaim_wait_queue, &e);
            return;
        }
        // The nap ran its full time, so the task is running again and must go back to the
        // interruptible state before the marks are tested a second time.
        wait_entry_prepare(&reclaim_wait_queue, &e, u32(task_state_interruptible));
    }
    if (node_balanced_for_sleep(order, index)) {
        // Asleep the counters may drift more; awake near the marks they must stay close.
        tracepoint_fire(tracepoint_reclaim_thread_sleep, s32(memory_node.node_id));
        stat_thresholds_set_node(stat_threshold_normal);
        // Tested again after queueing, so that a stop asked for meanwhile is not slept through
        // without a time limit.
        if (!system_thread_stop_requested()) sleep_timeout(sleep_no_limit);
        stat_thresholds_set_node(stat_threshold_pressure);
    } else {
        memory_event_add(ev_reclaimer_high_mark_quick, 1);
    }
    wait_entry_finish(&reclaim_wait_queue, &e);
}

// Exchanging in the resting values, order 0 and the highest zone, hands each request to the thread
// once; requests made after the exchange wait for the next call.
void requests_take(int* order, int* index) {
    *order = __atomic_exchange_n(&memory_node.reclaim_order, 0, __ATOMIC_ACQ_REL);
    *index = __atomic_exchange_n(&memory_node.reclaim_highest_zone, zone_count - 1, __ATOMIC_ACQ_REL);
}

int reclaim_thread_main(void*) {
    task_record* self = current_task();
    reclaim_state_record state = {0};
    // The record lives on this function's stack, so it has to be detached again before the
    // function returns. While attached, it lets reclaim_state_take count the object allocator's
    // pages for this thread.
    self->reclaim_record = &state;
    self->task_flags |= task_flag_memory_reserves | task_flag_may_always_write | task_flag_reclaimer;
    task_make_freezable();
    int order = 0, new_order = 0, balanced_order = 0;
    int index = zone_count - 1, new_index = index, balanced_index = index;
    while (!system_thread_stop_requested()) {
        // New requests are taken only if the last pass achieved what was asked. If order 3 was
        // wanted but the pass fell back to 0, the request fields stay untouched and the thread
        // goes on to the sleep test, which is then made for order 0.
        if (balanced_index >= new_index && balanced_order == new_order) requests_take(&new_order, &new_index);
        // A larger order or a lower zone limit than the one just served is balanced at once,
        // without trying to sleep.
        if (order < new_order || index > new_index) {
            order = new_order;
            index = new_index;
        } else {
            reclaim_thread_try_sleep(balanced_order, balanced_index);
            // Whatever was asked during the sleep becomes both the current and the newest request,
            // so the next round compares its result with it.
            requests_take(&order, &index);
            new_order = order;
            new_index = index;
        }
        u8 was_frozen = 0;
        if (system_thread_stop_or_freeze_check(&was_frozen)) break;
        // Memory changed while it was frozen: look at the requests again first.
        if (was_frozen) continue;
        tracepoint_fire(tracepoint_reclaim_thread_wakeup, s32(memory_node.node_id), s32(order));
        // Goes in as the highest zone asked for and comes back as the highest zone the pass ended
        // on; index itself keeps the request for the comparisons above.
        balanced_index = index;
        balanced_order = node_balance(order, &balanced_index);
    }
    self->reclaim_record = nullptr;
    return 0;
}

// One pass over the zone for each group below the target (all groups for global reclaim),
// going on where the last pass of this zone and priority stopped; group reclaim shrinks only
// the first. With groups off the single pass uses the zone's own lists.
void zone_reclaim_groups(int priority, zone_record* zone, reclaim_control* rc) {
    if (memgroup_disabled()) {
        lru_shrink_zone(zone, nullptr, rc, priority);
        return;
    }
    memgroup_reclaim_cookie cookie = {zone, priority, 0};
    auto* root = static_cast<memgroup_record*>(rc->target_group);
    memgroup_record* group = memgroup_iter(root, nullptr, &cookie);
    // A global pass always covers the root's lists (the zone's own), even with no group found.
    if (!group && !root) lru_shrink_zone(zone, memgroup_root, rc, priority);
    while (group) {
        lru_shrink_zone(zone, group, rc, priority);
        if (rc->target_group) {
            // The walk is left before the iterator has run out, so it must be closed explicitly
            // with the group it stopped at.
            memgroup_iter_break(root, group);
            break;
        }
        group = memgroup_iter(root, group, &cookie);
    }
}

// Common setup for the two group drivers. Setting target_group is what makes the shared code treat
// the run as group reclaim: no cache shrinking, and one group per zone pass. Writing starts out
// forbidden in idle write-back mode, though reclaim_core may allow it later.
reclaim_control group_reclaim_control(memgroup_record* group, allocation_flags flags) {
    reclaim_control rc = {};
    rc.to_reclaim = reclaim_batch;
    rc.alloc_flags = (flags & 0x11ef0) | 0x2000a;
    rc.may_write = !idle_writeback_on();
    rc.may_unmap = 1;
    rc.may_swap = 1;
    rc.order = 0;
    rc.target_group = group;
    return rc;
}

}  // namespace

// Walks the zone list once per priority, from the default down to 0, until to_reclaim pages are
// freed. rc->reclaimed adds up over all priorities while rc->scanned restarts with each one. The
// result is the pages freed, or 1 when none were but a usable zone may still yield some, or 0 for
// no progress; callers must not read 1 as an exact page count.
u32 reclaim_core(zone_list* zl, reclaim_control* rc, allocation_flags flags) {
    int highest = highest_zone_for(flags);
    u32 total_scanned = 0;
    int scan_highest = highest;
    // Paired with delay_reclaim_end after the loop; the loop is therefore left only by break,
    // never by return.
    delay_reclaim_start();
    if (!rc->target_group) memory_event_add(ev_alloc_stalls, 1);
    zone_record* first = nullptr;
    for (zone_list_entry* e = zl->entries; e->zone; e++)
        if (e->zone_idx <= highest && zone_populated(e->zone)) {
            first = e->zone;
            break;
        }
    for (int priority = reclaim_priority_default; priority >= 0; priority--) {
        rc->scanned = 0;
        // Too many buffer records: they live in low memory but hang off pages of every zone,
        // so the high zones are scanned too, whatever the allocation could use.
        if (buffer_count_excessive) {
            rc->alloc_flags |= alloc_highmem;
            scan_highest = highest_zone_for(flags | alloc_highmem);
        }
        u64 lru = 0;
        for (zone_list_entry* e = zl->entries; e->zone; e++) {
            zone_record* z = e->zone;
            if (e->zone_idx > scan_highest || !zone_populated(z)) continue;
            // Summed before the unreclaimable test, so skipped zones still count in the total
            // against which cache_shrink_run weighs the scanned pages.
            lru += u64(zone_file_lru_pages(z));
            if (rc->target_group) {
                zone_reclaim_groups(priority, z, rc);
                continue;
            }
            // An unreclaimable zone still gets one try, at the default priority, and is left out
            // of the harder passes.
            if (z->all_unreclaimable && priority != reclaim_priority_default) continue;
            u32 soft_scanned = 0;
            rc->reclaimed += memgroup_softlimit_reclaim(z, rc->order, flags, &soft_scanned);
            // Soft-limit scanning counts towards the write-back threshold below, but not towards
            // rc->scanned, so it adds no pressure on the caches.
            total_scanned += soft_scanned;
            zone_reclaim_groups(priority, z, rc);
        }
        // Group reclaim frees the group's pages only: the caches are everyone's.
        if (!rc->target_group) {
            shrink_request request = {flags, 0};
            cache_shrink_run(&request, rc->scanned, lru);
        }
        rc->reclaimed += reclaim_state_take();
        total_scanned += rc->scanned;
        // Tested only after all zones and the caches had their turn, so a pass can free more than
        // the target.
        if (rc->reclaimed >= rc->to_reclaim) break;
        // Scanning far more than it frees: the dirty pages are in the way, have them written.
        if (total_scanned > rc->to_reclaim + rc->to_reclaim / 2) {
            // In idle write-back the disks are woken for everything at once, not for a share.
            flusher_wake_all(idle_writeback_on() ? 0 : s32(total_scanned), wb_reason_page_reclaim);
            // Stays set for the remaining priorities. With a target of 32 pages this happens once
            // more than 48 have been scanned in total.
            rc->may_write = 1;
        }
        // The first passes go on without a pause; later ones wait for the disks, but only if this
        // pass scanned something, as otherwise there is no write-out to wait for.
        if (rc->scanned && priority < 10 && first)
            zone_congestion_wait(first->flags & zone_flag_congested, 0, 10);
    }
    delay_reclaim_end();
    // Any progress is reported, even when it falls short of the target.
    if (rc->reclaimed) return rc->reclaimed;
    // With tasks frozen no kill could free anything: report no progress, the allocation fails.
    if (__atomic_load_n(&oom_killer_off, __ATOMIC_ACQUIRE) || rc->target_group) return 0;
    for (zone_list_entry* e = zl->entries; e->zone; e++)
        if (e->zone_idx <= highest && zone_populated(e->zone) && !e->zone->all_unreclaimable) return 1;
    return 0;
}

u32 memgroup_reclaim(memgroup_record* group, allocation_flags flags, bool) {
    reclaim_control rc = group_reclaim_control(group, flags);
    tracepoint_fire(tracepoint_reclaim_group_begin, u32(rc.order), s32(rc.may_write), u32(rc.alloc_flags));
    u32 freed = reclaim_core(&memory_node.zonelist, &rc, rc.alloc_flags);
    tracepoint_fire(tracepoint_reclaim_group_end, freed);
    return freed;
}

// Shrinks one group in one zone with a single pass at priority 0, the last step of the scale, and
// without the loop of reclaim_core. The caller adds *scanned to its own totals, as reclaim_core
// and node_balance do through memgroup_softlimit_reclaim.
u32 memgroup_zone_reclaim_soft(memgroup_record* group, allocation_flags flags, bool, zone_record* zone,
                               u32* scanned) {
    reclaim_control rc = group_reclaim_control(group, flags);
    tracepoint_fire(tracepoint_reclaim_soft_begin, u32(rc.order), s32(rc.may_write), u32(rc.alloc_flags));
    lru_shrink_zone(zone, group, &rc, 0);
    *scanned = rc.scanned;
    tracepoint_fire(tracepoint_reclaim_soft_end, rc.reclaimed);
    return rc.reclaimed;
}

// Leaving target_group null makes this a global run: the soft limits are applied and the caches
// are shrunk along with the zones.
u32 direct_reclaim(allocation_flags flags, unsigned order, zone_list* zl) {
    if (__atomic_load_n(&placement_memory_pressure_on, __ATOMIC_RELAXED) && current_task())
        placement_memory_pressure_bump();
    reclaim_control rc = {};
    rc.to_reclaim = reclaim_batch;
    rc.alloc_flags = flags;
    rc.may_write = !idle_writeback_on();
    rc.may_unmap = 1;
    rc.may_swap = 1;
    rc.order = int(order);
    tracepoint_fire(tracepoint_reclaim_direct_begin, u32(order), s32(rc.may_write), u32(flags));
    u32 freed = reclaim_core(zl, &rc, flags);
    tracepoint_fire(tracepoint_reclaim_direct_end, freed);
    return freed;
}

// Runs rounds of falling priorities until the zones are balanced or a stop is requested. Each pass
// finds the highest zone short of its high mark and works upwards from zone 0 to it. *index is the
// caller's highest zone on entry and the last end zone on return.
int node_balance(int order, int* index) {
    reclaim_control rc = {};
    // No page target for the zone passes; this function decides itself when enough was freed.
    rc.to_reclaim = ~0u;
    rc.alloc_flags = alloc_kernel_io_fs;
    rc.may_unmap = 1;
    rc.may_swap = 1;
    shrink_request request = {alloc_kernel_io_fs, 0};
    int end = 0;
    bool done = false;
    for (;;) {
        u32 total_scanned = 0;
        rc.reclaimed = 0;
        rc.may_write = !idle_writeback_on();
        rc.order = order;
        memory_event_add(ev_reclaimer_wakeups, 1);
        done = false;
        for (int priority = reclaim_priority_default; priority >= 0; priority--) {
            bool all_ok = true, under_min = false;
            u32 balanced = 0;
            end = -1;
            // Searching from the top finds the highest short zone. If zones 0 and 2 are short, end
            // becomes 2 and zone 1 is visited too; zones above end are left alone in this pass.
            for (int i = zone_count - 1; i >= 0; i--) {
                zone_record* z = &memory_node.zones[i];
                if (!zone_populated(z)) continue;
                if (z->all_unreclaimable && priority != reclaim_priority_default) continue;
                if (!zone_high_ok(z, order, 0)) {
                    end = i;
                    break;
                }
                __atomic_fetch_and(&z->flags, ~zone_flag_congested, __ATOMIC_RELAXED);
            }
            if (end < 0) {
                done = true;
                break;
            }
            u64 lru_pages = 0;
            for (int i = 0; i <= end; i++) lru_pages += u64(zone_file_lru_pages(&memory_node.zones[i]));
            u32 present = 0;
            // Covers the zones up to *index, the same ones whose pages are added to balanced
            // below, so the quarter test compares like with like.
            for (int i = 0; i <= *index && i < zone_count; i++) present += memory_node.zones[i].present_pages;
            for (int i = 0; i <= end; i++) {
                zone_record* z = &memory_node.zones[i];
                if (!zone_populated(z)) continue;
                if (z->all_unreclaimable && priority != reclaim_priority_default) continue;
                rc.scanned = 0;
                u32 soft_scanned = 0;
                rc.reclaimed += memgroup_softlimit_reclaim(z, order, rc.alloc_flags, &soft_scanned);
                total_scanned += soft_scanned;
                // Reclaim goes past the high mark by one percent of the zone, rounded up, but by
                // no more than the low mark. A zone of 10000 pages gives 100; with a low mark of
                // 60 the gap is 60.
                u32 gap = (z->present_pages + 99) / 100;
                if (gap > z->watermark[wmark_low]) gap = z->watermark[wmark_low];
                if (!zone_high_ok(z, order, end, gap)) {
                    zone_reclaim_groups(priority, z, &rc);
                    // Drops what was counted before the caches are shrunk, so that the take after
                    // cache_shrink_run adds only pages freed since this point.
                    reclaim_state_take();
                    long objects = cache_shrink_run(&request, rc.scanned, lru_pages);
                    rc.reclaimed += reclaim_state_take();
                    total_scanned += rc.scanned;
                    // Nothing left to free here: skip it until a page is freed into it.
                    if (objects == 0 && z->pages_scanned >= 6 * u32(zone_file_lru_pages(z)))
                        z->all_unreclaimable = 1;
                    // Writing is allowed once more than 64 pages were scanned and the scanning
                    // exceeds one and a half times the pages freed: with 100 freed, from 151
                    // scanned on.
                    if (total_scanned > 64 && total_scanned > rc.reclaimed + rc.reclaimed / 2) rc.may_write = 1;
                }
                if (z->all_unreclaimable) {
                    // An unreclaimable top zone no longer decides the result, so the range shrinks
                    // by one. Zone 0 is kept as the lowest possible end.
                    if (end && end == i) end--;
                    continue;
                }
                if (!zone_high_ok(z, order, end)) {
                    all_ok = false;
                    // Below even the minimum mark, allocations are in trouble now, so the wait
                    // after this pass is skipped.
                    if (!zone_mark_check_exact(z, unsigned(order), z->watermark[wmark_min], end, 0)) under_min = true;
                } else {
                    __atomic_fetch_and(&z->flags, ~zone_flag_congested, __ATOMIC_RELAXED);
                    if (i <= *index) balanced += z->present_pages;
                }
            }
            // Order 0 needs every visited zone that can be reclaimed above its high mark; a higher
            // order is also content with a quarter of the present pages.
            if (all_ok || (order > 0 && balanced >= present / 4)) {
                done = true;
                break;
            }
            if (total_scanned && priority < 10) {
                if (under_min)
                    memory_event_add(ev_reclaimer_skip_congestion_wait, 1);
                else
                    device_congestion_sleep(0, 10);
            }
            // Enough was freed for this round: start over at the default priority instead of
            // pressing on with harder scanning.
            if (rc.reclaimed >= reclaim_batch) break;
        }
        if (!done) {
            voluntary_resched();
            task_freezing_check();
            if (system_thread_stop_requested()) break;
            // A full round that freed less than a batch will hardly produce large blocks, so the
            // next one aims at single pages only.
            if (rc.reclaimed < reclaim_batch) order = 0;
            continue;
        }
        // A higher order may pass with only a quarter of the pages balanced, so the zones are
        // checked again for single pages. One that fails restarts the balancing at order 0.
        if (order > 0) {
            bool again = false;
            for (int i = 0; i <= end && end >= 0; i++) {
                zone_record* z = &memory_node.zones[i];
                if (!zone_populated(z)) continue;
                if (!zone_mark_check(z, 0, z->watermark[wmark_high], 0, 0)) {
                    order = 0;
                    again = true;
                    break;
                }
                __atomic_fetch_and(&z->flags, ~zone_flag_congested, __ATOMIC_RELAXED);
            }
            if (again) continue;
        }
        break;
    }
    *index = end < 0 ? 0 : end;
    // May be lower than the order asked for; the reclaim thread uses it to judge whether it can
    // sleep.
    return order;
}

// Records the request first and wakes the thread only if a zone is below its low mark. Order 0
// never exceeds the recorded order, so such a request changes neither field and only serves as a
// wake-up.
void reclaim_thread_wake(unsigned order, int highest) {
    if (!reclaim_task) return;
    if (__atomic_load_n(&placement_set_count, __ATOMIC_RELAXED) > 1 && !placement_node_allowed_hard(0, alloc_kernel))
        return;
    if (memory_node.reclaim_order < int(order)) {
        memory_node.reclaim_order = int(order);
        if (memory_node.reclaim_highest_zone > highest) memory_node.reclaim_highest_zone = highest;
    }
    // Nobody queued means the thread is busy; it finds the recorded request when it next takes
    // them.
    if (!wait_head_has_waiters(&reclaim_wait_queue)) return;
    // The wake names the lowest zone found below its low mark.
    int low = -1;
    for (int i = 0; i <= highest && i < zone_count && low < 0; i++) {
        zone_record* z = &memory_node.zones[i];
        if (zone_populated(z) && !zone_mark_check_exact(z, order, z->watermark[wmark_low], i, 0)) low = i;
    }
    if (low < 0) return;
    tracepoint_fire(tracepoint_reclaim_wake_request, s32(memory_node.node_id), u32(low), s32(order));
    wait_queue_wake(&reclaim_wait_queue, wake_mode_normal, 1, nullptr);
}

// Returns 0 when the thread is already there and -1 when it can't be created. Both pointers are
// stored before task_wake, so they are set by the time the thread is woken.
int reclaim_thread_start() {
    if (reclaim_task) return 0;
    memory_node.reclaim_wait = &reclaim_wait_queue;
    memory_node.reclaim_highest_zone = zone_count - 1;
    task_record* t = system_thread_spawn(reclaim_thread_main, nullptr, -1, "reclaim%d", memory_node.node_id);
    if (is_err(t)) {
        log_printf(KERN_ERR "reclaim: no reclaim thread for node %d\n", memory_node.node_id);
        return -1;
    }
    reclaim_task = t;
    memory_node.reclaim_thread = t;
    task_wake(t);
    return 0;
}

int reclaim_thread_stop() {
    if (!reclaim_task) return 0;
    // The pointers are cleared only after the halt call returns, and its result is passed on to
    // the caller.
    int r = system_thread_halt(reclaim_task);
    reclaim_task = nullptr;
    memory_node.reclaim_thread = nullptr;
    return r;
}

}  // namespace kern
