// A device's write bandwidth and the dirtying rate its writers may keep, estimated from its
// counters every 20 ticks at most, and the smoothed global limit that falls slowly after the
// hard limit dropped (so writers are not stopped dead when memory is taken for other uses).
//
//   rate limit ──► task rate = rate limit x position ratio / 1024 ──► what writers dirty
//        ▲                                                                   │
//        └── moves toward balanced = task rate x bandwidth / dirty rate ◄────┘
//
// At the balanced rate the writers together dirty exactly what the device writes.
#include "base/spinlock.h"
#include "irq_time/time/tick.h"
#include "memory/cache/dirty_limits.h"
#include "vfs/writeback/backing_device.h"
#include "vfs/writeback/writeback_events.h"

namespace kern {

namespace {

constexpr u32 update_interval = 20;      // ticks: a fifth of a second
constexpr u32 bandwidth_window = 512;    // ticks over which the bandwidth is averaged
constexpr u32 idle_gap = 100;            // ticks: a pause longer than this before the caller began is idleness

spinlock global_limit_lock = SPINLOCK_INIT("dirty_limit_smoothed");
u32 global_limit_stamp;

u32 min3(u32 a, u32 b, u32 c) { return a < b ? (a < c ? a : c) : (b < c ? b : c); }
u32 max3(u32 a, u32 b, u32 c) { return a > b ? (a > c ? a : c) : (b > c ? b : c); }

// Follows a higher hard limit at once, a lower one by a 32nd of the gap per update, never
// below the dirty pages held (a limit under them would stop every writer at once).
void global_limit_update(u32 hard, u32 dirty, u32 now) {
    if (now - __atomic_load_n(&global_limit_stamp, __ATOMIC_RELAXED) < update_interval)
        return;
    spinlock_irqsave_guard g(&global_limit_lock);
    if (now - global_limit_stamp < update_interval)
        return;
    u32 limit = dirty_limit_smoothed_pages;
    if (hard > limit) {
        limit = hard;
    } else {
        u32 floor = dirty > hard ? dirty : hard;
        if (limit > floor)
            limit -= (limit - floor) >> 5;
    }
    __atomic_store_n(&dirty_limit_smoothed_pages, limit, __ATOMIC_RELAXED);
    __atomic_store_n(&global_limit_stamp, now, __ATOMIC_RELAXED);
}

void rate_limit_update(backing_device_record* d, u32 hard, u32 background, u32 dirty, u32 device_limit,
                       u32 device_dirty, u32 elapsed, u32 dirtied) {
    u64 limit = hard > dirty_limit_smoothed_pages ? hard : dirty_limit_smoothed_pages;
    u64 setpoint = ((u64(hard) + background) / 2 + limit) / 2;
    u64 dirty_rate = u64(dirtied - d->dirtied_snapshot) * ticks_per_second / elapsed;
    u64 ratio = backing_device_position_ratio(d->average_write_bandwidth, hard, background, dirty, device_limit,
                                              device_dirty);
    u32 rate_limit = d->dirty_rate_limit;
    u64 task = (u64(rate_limit) * ratio >> 10) + 1;
    u32 task_rate = u32(task > 0xffffffffu ? 0xffffffffu : task);
    u64 b = u64(task_rate) * d->average_write_bandwidth / (dirty_rate | 1);
    u32 balanced = u32(b < d->average_write_bandwidth ? b : d->average_write_bandwidth);
    // Only a move that all three estimates agree on: the rate limit does not chase noise.
    u32 step = 0;
    if (dirty < setpoint) {
        u32 x = min3(d->balanced_dirty_rate_limit, balanced, task_rate);
        if (rate_limit < x)
            step = x - rate_limit;
    } else {
        u32 x = max3(d->balanced_dirty_rate_limit, balanced, task_rate);
        if (rate_limit > x)
            step = rate_limit - x;
    }
    // Small steps near a large rate limit shrink further; then an eighth of the way.
    step >>= (rate_limit / (2 * u64(step) + 1)) & 31;
    step = (step + 7) / 8;
    if (rate_limit < balanced)
        rate_limit = rate_limit + step < rate_limit ? 0xffffffffu : rate_limit + step;
    else
        rate_limit = step < rate_limit ? rate_limit - step : 0;
    d->dirty_rate_limit = rate_limit ? rate_limit : 1;
    d->balanced_dirty_rate_limit = balanced;
    tracepoint_fire(tracepoint_writeback_rate_limit_updated, static_cast<const backing_device_record*>(d),
                    u32(dirty_rate > 0xffffffffu ? 0xffffffffu : dirty_rate), task_rate);
}

void write_bandwidth_update(backing_device_record* d, u32 elapsed, u32 written) {
    u64 pages = u64(written - d->written_snapshot) * ticks_per_second;
    u32 old = d->write_bandwidth;
    u32 average = d->average_write_bandwidth;
    u64 bandwidth;
    if (elapsed > bandwidth_window) {
        bandwidth = pages / elapsed;
        average = u32(bandwidth > 0xffffffffu ? 0xffffffffu : bandwidth);
    } else {
        // The new rate weighs elapsed / 512 against the old one.
        bandwidth = (pages + u64(old) * (bandwidth_window - elapsed)) >> 9;
        // The average follows only while the estimate keeps moving its way.
        if (average > old && old >= bandwidth)
            average -= (average - old) >> 3;
        if (average < old && old <= bandwidth)
            average += (old - average) >> 3;
    }
    d->write_bandwidth = u32(bandwidth > 0xffffffffu ? 0xffffffffu : bandwidth);
    d->average_write_bandwidth = average;
}

}  // namespace

void backing_device_bandwidth_update(backing_device_record* d, u32 hard, u32 background, u32 dirty,
                                     u32 device_limit, u32 device_dirty, u32 start) {
    u32 now = u32(tick_count_read());
    u32 elapsed = now - d->bandwidth_stamp;
    if (elapsed < update_interval)
        return;
    u32 dirtied = u32(batched_counter_read(&d->counters[backing_dirtied]));
    u32 written = u32(batched_counter_read(&d->counters[backing_written]));
    // Idle before the caller began: what the counters moved by says nothing of the rates.
    if (!(elapsed > idle_gap && s32(d->bandwidth_stamp - start) < 0)) {
        if (hard) {
            global_limit_update(hard, dirty, now);
            rate_limit_update(d, hard, background, dirty, device_limit, device_dirty, elapsed, dirtied);
        }
        write_bandwidth_update(d, elapsed, written);
    }
    d->dirtied_snapshot = dirtied;
    d->written_snapshot = written;
    d->bandwidth_stamp = now;
}

}  // namespace kern
