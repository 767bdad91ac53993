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
    if (!mapping_accounts_dirty(mapping)) return;
    bool check;
    preempt_disable();
    u32& c = this_cpu(dirty_rate_counter);
    c += pages_dirtied;
    check = c >= dirty_rate_limit_pages;
    if (check) c = 0;
    preempt_enable();
    if (check) dirty_throttle_body(mapping->backing_device);
}

void writeback_throttle_for_reclaim(u32 alloc_flags) {
    // Callers that may not do I/O would wait for what they may be holding up.
    if (!(alloc_flags & alloc_may_io)) return;
    // Waiting helps only while write-back completes: a count that did not fall during a wait
    // (a limit near 0 on a machine whose memory is all held, pages stuck under write-back)
    // would otherwise put every reclaimer to sleep on each pass for good. Such a count is
    // remembered, and later passes do not wait on it again until it changes.
    static u32 stalled_at = ~0u;
    u32 before = ~0u;
    for (;;) {
        block_completions_run();
        u32 background, hard;
        dirty_thresholds_global(&background, &hard);
        hard += hard / 10;
        u32 in_flight = writeback_pages_global() + global_pages(stat_unstable);
        if (in_flight <= hard || in_flight == __atomic_load_n(&stalled_at, __ATOMIC_RELAXED)) break;
        if (in_flight >= before) {
            __atomic_store_n(&stalled_at, in_flight, __ATOMIC_RELAXED);
            break;
        }
        before = in_flight;
        device_congestion_sleep(0, 10);
        if (fatal_pending()) break;
    }
}

}  // namespace kern
