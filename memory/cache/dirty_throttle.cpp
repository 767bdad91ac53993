// Throttling of writers that dirty pages faster than write-back cleans them. Below the
// halfway point between the background and the hard limit a writer runs free; above it a
// writer pauses for what its pages are worth at the rate its device may take: the device's
// dirty rate limit (near what it writes, split over its writers) scaled by the position ratio,
// which falls as the dirty pages pass the setpoint and as the device's pass its share of the
// limit. A writer to a device under its share is thus barely held back by another device's
// dirt, and a writer that dirtied few pages since its last pause (long think time) pays for
// none of them; heavy writers pause after every pause threshold's worth of pages. At the
// limit every writer waits until write-back has brought the count down.
#include "memory/cache/dirty_throttle.h"

#include "base/block/block_layer.h"
#include "base/hw.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "core/signals/signal.h"
#include "irq_time/time/tick.h"
#include "memory/cache/dirty_limits.h"
#include "memory/cache/page_cache.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/memory_stats.h"
#include "memory/pages/page_record.h"
#include "vfs/files/read_write.h"
#include "vfs/writeback/backing_device.h"
#include "vfs/writeback/writeback.h"
#include "vfs/writeback/writeback_events.h"

namespace kern {

#if !KERN_IMAGE
void (*dirty_pause_sleep_hook)(long ticks);
#endif

namespace {

KERN_PERCPU(u32, dirty_rate_counter);     // pages dirtied on this CPU since its last check
KERN_PERCPU(s32, dirty_leftover_pages);   // pages of exited tasks not yet charged

u32 global_pages(int item) {
    long n = global_stat_read(item);
    return n > 0 ? u32(n) : 0;
}

u32 exact_pages(int item) { return u32(global_stat_read_exact(item)); }

// The period a throttled writer's pause threshold is sized for: long enough to be slept in
// whole ticks, well inside the longest pause.
constexpr u64 pause_target_ticks = 8;
// One wait at the global limit: short, so that a writer resumes soon after write-back caught up.
constexpr long limit_wait_ticks = 2;

bool fatal_pending() {
    task_record* t = current_task();
    return t && fatal_signal_pending(t);
}

u32 bounded(u64 v, u32 lo, u32 hi) { return v < lo ? lo : v > hi ? hi : u32(v); }

void pause_sleep(long ticks) {
#if !KERN_IMAGE
    if (dirty_pause_sleep_hook) {
        dirty_pause_sleep_hook(ticks);
        return;
    }
#endif
    sleep_timeout_uninterruptible(ticks);
}

// The device's dirty and under-write-back pages; exact when its share is so small that the
// CPUs' unfolded parts could hide it.
u32 device_dirty_pages(backing_device_record* d, u32 device_limit) {
    if (device_limit < 2 * backing_counter_error)
        return backing_device_counter_sum(d, backing_reclaimable) + backing_device_counter_sum(d, backing_writeback);
    return backing_device_counter_read(d, backing_reclaimable) + backing_device_counter_read(d, backing_writeback);
}

}  // namespace

u32 dirty_pages_reclaimable() { return global_pages(stat_file_dirty) + global_pages(stat_unstable); }
u32 writeback_pages_global() { return global_pages(stat_writeback); }

void dirty_task_account(s32 pages) {
    if (task_record* t = current_task()) {
        t->dirtied_pages += pages;
        t->io_accounting[io_storage_written] += u64(pages) * page_size;
    }
    // Interrupts off rather than preemption: callers may hold a tree lock with them off.
    u32 flags = irq_save();
    this_cpu(dirty_rate_counter) += u32(pages);
    irq_restore(flags);
}

void dirty_task_unaccount(s32 pages) {
    if (task_record* t = current_task())
        t->dirtied_pages -= pages;
}

void dirty_leftover_add(s32 pages) {
    if (pages <= 0)
        return;
    u32 flags = irq_save();
    this_cpu(dirty_leftover_pages) += pages;
    irq_restore(flags);
}

void dirty_pause_plan_make(const backing_device_record* d, u32 hard, u32 background, u32 dirty, u32 device_limit,
                           u32 device_dirty, u32 pages_dirtied, long think, dirty_pause_plan* plan) {
    u64 limit = hard > dirty_limit_smoothed_pages ? hard : dirty_limit_smoothed_pages;
    u64 freerun = (u64(hard) + background) / 2;
    u64 setpoint = (freerun + limit) / 2;
    plan->limit = u32(limit);
    plan->setpoint = u32(setpoint);
    plan->device_setpoint = u32(setpoint * device_limit / (u64(hard) + 1));
    plan->task_rate = d->dirty_rate_limit;
    plan->period = plan->pause = 0;
    if (dirty <= freerun) {
        // Free run: the next look when a sixteenth of the way to the free-run point is used.
        plan->pause_threshold = bounded((freerun - dirty) / 16, 1, dirty_pause_threshold_max);
        return;
    }
    u64 ratio = backing_device_position_ratio(d->write_bandwidth, hard, background, dirty, device_limit, device_dirty);
    if (ratio == 0) {
        // At the limit: short waits until write-back brought the count under it (the body
        // waits again and again), and a look after every page.
        plan->task_rate = 0;
        plan->period = plan->pause = limit_wait_ticks;
        plan->pause_threshold = 1;
        return;
    }
    u64 rate = u64(d->dirty_rate_limit) * ratio >> 10;
    u32 task_rate = bounded(rate, 1, 0xffffffffu);
    // Whole ticks, to the nearest: a writer whose checks come a few pages apart pays the right
    // price on average, and one to a fast device (a fraction of a tick per check) none.
    u64 period = (u64(pages_dirtied) * ticks_per_second + task_rate / 2) / task_rate;
    plan->task_rate = task_rate;
    plan->period = long(period > u64(dirty_pause_max_ticks) ? dirty_pause_max_ticks : period);
    long pause = plan->period - (think > 0 ? think : 0);
    plan->pause = pause > dirty_pause_max_ticks ? dirty_pause_max_ticks : pause;
    plan->pause_threshold = bounded(u64(task_rate) * pause_target_ticks / ticks_per_second, 1, dirty_pause_threshold_max);
}

void dirty_throttle_body(backing_device_record* d, u32 pages_dirtied) {
    task_record* t = current_task();
    u32 start = u32(tick_count_read());
    bool exceeded = false;
    dirty_pause_plan plan{};
    for (;;) {
        // Finished writes end their pages' write-back only once someone delivers them.
        block_completions_run();
        u32 background, hard;
        dirty_thresholds_global(&background, &hard);
        u32 dirty = dirty_pages_reclaimable() + writeback_pages_global();
        u32 freerun = u32((u64(background) + hard) / 2);
        // Past the free-run point by the folded counters: the limits of a nearly full machine
        // are smaller than what idle CPUs may hold unfolded, so the pause goes by the exact figure.
        if (dirty > freerun) dirty = exact_pages(stat_file_dirty) + exact_pages(stat_unstable) + exact_pages(stat_writeback);
        u32 device_limit = backing_device_dirty_share(d, hard);
        u32 device_dirty = dirty > freerun ? device_dirty_pages(d, device_limit) : 0;
        u32 now = u32(tick_count_read());
        long think = t && t->dirty_pause_start ? long(s32(now - t->dirty_pause_start)) : 0;
        dirty_pause_plan_make(d, hard, background, dirty, device_limit, device_dirty, pages_dirtied, think, &plan);
        if (dirty <= freerun)
            break;
        // The flusher's background pass writes until the counts are under the background limits.
        if (background_threshold_exceeded(d))
            flusher_wake_background(d);
        if (device_dirty > device_limit) {
            exceeded = true;
            if (!__atomic_load_n(&d->dirty_exceeded, __ATOMIC_RELAXED))
                __atomic_store_n(&d->dirty_exceeded, 1, __ATOMIC_RELAXED);
        }
        if (now - d->bandwidth_stamp >= 20) {
            spinlock_guard g(&d->wb.list_lock);
            backing_device_bandwidth_update(d, hard, background, dirty, device_limit, device_dirty, start);
        }
        if (kern_unlikely(__atomic_load_n(&tracepoint_writeback_throttle_pass.enabled, __ATOMIC_RELAXED))) {
            dirty_throttle_trace pass = {plan.limit, plan.setpoint, dirty, plan.device_setpoint, device_dirty,
                                         plan.task_rate, pages_dirtied, t ? u32(t->dirty_pause_threshold) : 0,
                                         s32(now - start), s32(plan.pause), s32(plan.period), s32(think)};
            tracepoint_fire(tracepoint_writeback_throttle_pass, static_cast<const backing_device_record*>(d),
                            static_cast<const dirty_throttle_trace*>(&pass));
        }
        if (plan.pause > 0) {
            pause_sleep(plan.pause);
            if (t)
                t->dirty_pause_start = u32(tick_count_read());
        }
        // Under the limit the pause was the whole price; at it, wait for write-back.
        if (dirty < plan.limit || fatal_pending())
            break;
        pages_dirtied = 0;
    }
    if (!exceeded && __atomic_load_n(&d->dirty_exceeded, __ATOMIC_RELAXED))
        __atomic_store_n(&d->dirty_exceeded, 0, __ATOMIC_RELAXED);
    if (t) {
        t->dirtied_pages = 0;
        t->dirty_pause_threshold = s32(plan.pause_threshold);
    }
}

void dirty_throttle_check(file_mapping_record* mapping, u32 pages_dirtied) {
    if (mapping_accounts_dirty(mapping)) dirty_throttle_count(mapping, pages_dirtied);
}

void dirty_throttle_count(file_mapping_record* mapping, u32) {
    task_record* t = current_task();
    if (!t)
        return;
    backing_device_record* d = mapping->backing_device;
    // A device over its share has its writers look every 8 pages.
    s32 limit = t->dirty_pause_threshold;
    if (__atomic_load_n(&d->dirty_exceeded, __ATOMIC_RELAXED) && limit > 8)
        limit = 8;
    preempt_disable();
    u32& counter = this_cpu(dirty_rate_counter);
    if (t->dirtied_pages >= limit) {
        counter = 0;
    } else if (counter >= dirty_rate_limit_pages) {
        // Many tasks each below its threshold still add up: this CPU's step makes one look.
        counter = 0;
        limit = 0;
    }
    s32& leftover = this_cpu(dirty_leftover_pages);
    if (leftover > 0 && t->dirtied_pages < limit) {
        s32 moved = limit - t->dirtied_pages < leftover ? limit - t->dirtied_pages : leftover;
        leftover -= moved;
        t->dirtied_pages += moved;
    }
    preempt_enable();
    if (t->dirtied_pages >= limit)
        dirty_throttle_body(d, u32(t->dirtied_pages > 0 ? t->dirtied_pages : 0));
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
