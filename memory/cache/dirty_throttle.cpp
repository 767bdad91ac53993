// Throttling of writers that dirty pages faster than write-back cleans them. Below the
// halfway point between the background and the hard limit a writer runs free; above it each
// check wakes the device's flusher and pauses the writer, longer the nearer the dirty count is
// to the limit; at the limit the writer waits until write-back has brought the count down.
#include "memory/cache/dirty_throttle.h"

#include "base/block/block_layer.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "core/signals/signal.h"
#include "memory/cache/dirty_limits.h"
#include "memory/cache/page_cache.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/memory_stats.h"
#include "memory/pages/page_record.h"
#include "vfs/writeback/backing_device.h"
#include "vfs/writeback/writeback.h"

namespace kern {

namespace {

KERN_PERCPU(u32, dirty_rate_counter);

u32 global_pages(int item) {
    long n = global_stat_read(item);
    return n > 0 ? u32(n) : 0;
}

u32 exact_pages(int item) { return u32(global_stat_read_exact(item)); }

// The longest pause of one check: a fifth of a second.
constexpr long pause_max_ticks = 20;

bool fatal_pending() {
    task_record* t = current_task();
    return t && fatal_signal_pending(t);
}

}  // namespace

u32 dirty_pages_reclaimable() { return global_pages(stat_file_dirty) + global_pages(stat_unstable); }
u32 writeback_pages_global() { return global_pages(stat_writeback); }

void dirty_throttle_body(backing_device_record* d) {
    for (int round = 0;; round++) {
        // Finished writes end their pages' write-back only once someone delivers them.
        block_completions_run();
        u32 background, hard;
        dirty_thresholds_global(&background, &hard);
        u32 dirty = dirty_pages_reclaimable() + writeback_pages_global();
        u32 freerun = u32((u64(background) + hard) / 2);
        // Past the free-run point by the folded counters: the limits of a nearly full machine
        // are smaller than what idle CPUs may hold unfolded, so the pause goes by the exact figure.
        if (dirty > freerun) dirty = exact_pages(stat_file_dirty) + exact_pages(stat_unstable) + exact_pages(stat_writeback);
        if (dirty <= freerun) break;
        // The flusher's background pass writes until the count is under the background limit.
        if (d && dirty_pages_reclaimable() > background) flusher_wake_background(d);
        s64 ratio = dirty_position_ratio_global(hard, background, dirty);
        if (ratio > 0) {
            // Between the free-run point and the limit: one pause, growing to the longest as the
            // ratio falls from 1024 (the setpoint) to 0 (the limit). Above the setpoint a tick.
            long pause = ratio >= 1024 ? 1 : 1 + long((1024 - ratio) * (pause_max_ticks - 1) / 1024);
            if (round == 0) sleep_timeout_uninterruptible(pause);
            break;
        }
        // At or over the limit: wait for write-back to catch up.
        sleep_timeout_uninterruptible(2);
        if (fatal_pending()) break;
    }
}

void dirty_throttle_check(file_mapping_record* mapping, u32 pages_dirtied) {
    if (mapping_accounts_dirty(mapping)) dirty_throttle_count(mapping, pages_dirtied);
}

void dirty_throttle_count(file_mapping_record* mapping, u32 pages_dirtied) {
    bool check;
    preempt_disable();
    u32& c = this_cpu(dirty_rate_counter);
    c += pages_dirtied;
    check = c >= dirty_rate_limit_pages;
    if (check) c = 0;
    preempt_enable();
    if (check) dirty_throttle_body(mapping->backing_device);
}

bool reclaim_writeback_over_limit() {
    u32 background, hard;
    dirty_thresholds_global(&background, &hard);
    u32 limit = hard > dirty_limit_smoothed_pages ? hard : dirty_limit_smoothed_pages;
    limit += limit / 10;
    if (writeback_pages_global() + global_pages(stat_unstable) <= limit) return false;
    // With memory all taken the limit is 0 or a few pages; a count still waiting in some CPU's
    // difference would hold the reclaimer here until that CPU's periodic fold.
    return exact_pages(stat_writeback) + exact_pages(stat_unstable) > limit;
}

void reclaim_writeback_throttle(u32 alloc_flags) {
    for (;;) {
        block_completions_run();
        if (!reclaim_writeback_over_limit()) return;
        device_congestion_sleep(0, 10);
        // Only a caller that may do I/O and enter the file systems waits for the drain; the
        // others, which may hold up what the drain needs, pause once.
        if ((alloc_flags & (alloc_may_io | alloc_may_fs)) != (alloc_may_io | alloc_may_fs)) return;
        if (fatal_pending()) return;
    }
}

}  // namespace kern
