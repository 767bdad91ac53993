// Dirty-page limits and the position ratio. Products of page counts reach past 32 bits on large
// machines (a device limit shifted by 16 does at 64 K pages), so they are taken in 64 bits.
#include "memory/cache/dirty_limits.h"

#include "core/process/task_record.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "memory/pages/zone_setup.h"
#include "sched/core/run_queue.h"
#include "vfs/writeback/backing_device.h"
#include "vfs/writeback/writeback_events.h"

namespace kern {

dirty_settings dirty_setting = {20, 0, 10, 0, 0, 500};
u32 dirty_limit_smoothed_pages = 0;
u32 dirty_rate_limit_pages = 32;
share_estimator completion_share_estimator = {SPINLOCK_INIT("completion_share"), 10, 0, 0, 0};

namespace {

constexpr int inactive_file_item = 3;
constexpr int active_file_item = 4;
constexpr u32 less_throttle_flag = 0x100000;

u32 positive(long v) { return v < 0 ? 0 : u32(v); }
u32 bytes_to_pages(u32 bytes) { return u32((u64(bytes) + page_size - 1) / page_size); }

// a x b, or the largest value when that does not fit: the ratio of a writer far below the
// setpoint grows as the cube of the distance, which past a few thousand times the setpoint's
// span no longer fits 64 bits, and a wrapped product would pause the writer instead.
u64 product_saturated(u64 a, u64 b) {
    u64 r;
    return __builtin_mul_overflow(a, b, &r) ? ~u64(0) : r;
}

u32 zone_dirtyable_high() {
    const zone_record* z = &memory_node.zones[zone_highmem];
    if (!zone_populated(z))
        return 0;
    return positive(zone_stat_read(z, stat_free_pages)) + positive(zone_stat_read(z, inactive_file_item)) +
           positive(zone_stat_read(z, active_file_item));
}

bool less_throttled() {
    task_record* t = current_task();
    return t && ((t->task_flags & less_throttle_flag) || t->priority < 100);
}

}  // namespace

u32 dirtyable_memory_global() {
    u64 x = u64(positive(global_stat_read(stat_free_pages))) + positive(global_stat_read(inactive_file_item)) +
            positive(global_stat_read(active_file_item));
    x = x > reserve_pages_total ? x - reserve_pages_total : 0;
    if (!dirty_setting.highmem_dirtyable) {
        u64 high = zone_dirtyable_high();
        x = high < x ? x - high : 0;
    }
    return u32(x > 0xfffffffeu ? 0xfffffffeu : x) + 1;
}

void dirty_thresholds_global(u32* background, u32* hard) {
    u32 avail = dirtyable_memory_global();
    u32 ratio = dirty_setting.dirty_ratio < 0 ? 0 : u32(dirty_setting.dirty_ratio);
    u32 bg_ratio = dirty_setting.background_ratio < 0 ? 0 : u32(dirty_setting.background_ratio);
    u64 h = dirty_setting.dirty_bytes ? bytes_to_pages(dirty_setting.dirty_bytes) : u64(ratio) * avail / 100;
    u64 b = dirty_setting.background_bytes ? bytes_to_pages(dirty_setting.background_bytes) : u64(bg_ratio) * avail / 100;
    if (b >= h)
        b = h / 2;
    if (less_throttled()) {
        b += b / 4;
        h += h / 4;
    }
    *background = u32(b > 0xffffffffu ? 0xffffffffu : b);
    *hard = u32(h > 0xffffffffu ? 0xffffffffu : h);
    tracepoint_fire(tracepoint_writeback_thresholds_computed, *background, *hard);
}

bool zone_dirty_within_limit(const zone_record* z) {
    u64 free = positive(zone_stat_read(z, stat_free_pages));
    u64 avail = free + positive(zone_stat_read(z, inactive_file_item)) + positive(zone_stat_read(z, active_file_item));
    avail = avail > z->kept_back_pages ? avail - z->kept_back_pages : 0;
    u64 limit;
    if (dirty_setting.dirty_bytes)
        limit = u64(bytes_to_pages(dirty_setting.dirty_bytes)) * avail / dirtyable_memory_global();
    else
        limit = u64(dirty_setting.dirty_ratio < 0 ? 0 : u32(dirty_setting.dirty_ratio)) * avail / 100;
    if (less_throttled())
        limit += limit / 4;
    u64 held = u64(positive(zone_stat_read(z, stat_file_dirty))) + positive(zone_stat_read(z, stat_unstable)) +
               positive(zone_stat_read(z, stat_writeback));
    return held <= limit;
}

s64 dirty_position_ratio_global(u32 hard, u32 background, u32 dirty) {
    u64 limit = hard > dirty_limit_smoothed_pages ? hard : dirty_limit_smoothed_pages;
    if (dirty >= limit)
        return 0;
    u64 freerun = (u64(hard) + background) / 2;
    u64 setpoint = (freerun + limit) / 2;
    s64 x = (s64(setpoint) - s64(dirty)) * 1024 / (s64(limit) - s64(setpoint) + 1);
    // Below the setpoint x is positive and the cube may pass 64 bits; above it |x| < 1024.
    if (x > 0) {
        u64 r = product_saturated(u64(x), u64(x)) >> 10;
        r = product_saturated(r, u64(x)) >> 10;
        return r > u64(0x7fffffffffffffffll) - 1024 ? 0x7fffffffffffffffll : s64(r) + 1024;
    }
    s64 r = (x * x) >> 10;
    r = (r * x) >> 10;
    return r + 1024;
}

u64 backing_device_position_ratio(u32 write_bandwidth, u32 hard, u32 background, u32 dirty, u32 device_limit,
                                  u32 device_dirty) {
    s64 global = dirty_position_ratio_global(hard, background, dirty);
    if (global <= 0)
        return 0;
    u64 limit = hard > dirty_limit_smoothed_pages ? hard : dirty_limit_smoothed_pages;
    u64 setpoint = ((u64(hard) + background) / 2 + limit) / 2;
    u64 ratio = u64(global);
    u64 dlimit = device_limit < hard ? device_limit : hard;
    if (dlimit < (limit - dirty) / 8)
        dlimit = (limit - dirty) / 8;
    u64 k = (dlimit << 16) / (u64(hard) + 1);
    u64 dsetpoint = (setpoint * k) >> 16;
    u64 span = ((u64(hard) > dlimit ? u64(hard) - dlimit : 0) + 8 * u64(write_bandwidth)) * k >> 16;
    u64 intercept = dsetpoint + span;
    if (device_dirty < intercept - span / 4)
        ratio = product_saturated(ratio, intercept - device_dirty) / (span + 1);
    else
        ratio /= 4;
    // Below half its share a device gets a reserve boost: a slow device that only just started
    // writing is not held back by the others' dirty pages.
    if (device_dirty < dlimit / 2) {
        if (device_dirty <= dlimit / 16)
            ratio = product_saturated(ratio, 8);
        else
            ratio = product_saturated(ratio, dlimit / 2) / device_dirty;
    }
    return ratio;
}

u32 backing_device_dirty_share(backing_device_record* d, u32 hard) {
    u64 numerator, denominator;
    share_estimator_fraction(&completion_share_estimator, &d->completions, &numerator, &denominator);
    u32 minimum_sum = __atomic_load_n(&backing_device_minimum_ratio_sum, __ATOMIC_RELAXED);
    u64 shared = u64(hard) * (minimum_sum < 100 ? 100 - minimum_sum : 0) / 100;
    u64 share = shared * numerator / denominator + u64(hard) * d->minimum_ratio / 100;
    u64 cap = u64(hard) * d->maximum_ratio / 100;
    return u32(share < cap ? share : cap);
}

void backing_device_count_write_completions(backing_device_record* d, u32 n) {
    backing_device_counter_add(d, backing_written, n);
    share_estimator_count_capped_n(&completion_share_estimator, &d->completions, d->maximum_fraction, n);
}

u32 dirty_period_shift(u32 dirty_total) {
    // log2 of total - 1 is taken from 1 upwards: totals of 0 or 1 (a limit turned off or tiny)
    // would otherwise ask for the log of 0 or of a wrapped value.
    u32 v = dirty_total > 2 ? dirty_total - 1 : 1;
    return 2 + u32(31 - __builtin_clz(v));
}

void dirty_rate_limit_update() {
    u32 background, hard;
    dirty_thresholds_global(&background, &hard);
    u32 cpus = u32(__builtin_popcount(__atomic_load_n(&cpu_online_word, __ATOMIC_RELAXED)));
    u32 step = hard / ((cpus ? cpus : 1) * 32);
    dirty_rate_limit_pages = step < 16 ? 16 : step;
}

void dirty_period_update() {
    u32 ratio = dirty_setting.dirty_ratio < 0 ? 0 : u32(dirty_setting.dirty_ratio);
    u64 total = dirty_setting.dirty_bytes ? dirty_setting.dirty_bytes / page_size
                                          : u64(ratio) * dirtyable_memory_global() / 100;
    share_estimator_set_shift(&completion_share_estimator, dirty_period_shift(u32(total > 0xffffffffu ? 0xffffffffu : total)));
    dirty_rate_limit_update();
}

namespace {

const s32 ratio_min = 0, ratio_max = 100;
// Two pages: a byte limit below that would let no writer dirty anything.
const u32 dirty_bytes_min = 2 * page_size;
const u32 background_bytes_min = 1;

// A byte setting: the number parsed twice into scratch words that start apart, so that a value
// the unsigned parser skipped (a negative one) shows as the two words still differing; that and
// a value under the entry's minimum are refused.
int bytes_write(tunable_entry* e, int write, void* buffer, size_t* length, u64* position, bool* changed) {
    *changed = false;
    if (!write)
        return setting_ulong_vector_minmax(e, 0, buffer, length, position);
    u32 a = 0, b = 1;
    tunable_entry ea = *e, eb = *e;
    ea.data = &a;
    eb.data = &b;
    ea.bound_min = ea.bound_max = eb.bound_min = eb.bound_max = nullptr;
    size_t la = *length, lb = *length;
    u64 pa = *position, pb = *position;
    int r = setting_ulong_vector_minmax(&ea, 1, buffer, &la, &pa);
    if (!r)
        r = setting_ulong_vector_minmax(&eb, 1, buffer, &lb, &pb);
    if (r)
        return r;
    if (a != b || a < *static_cast<const u32*>(e->bound_min))
        return -einval;
    u32* target = static_cast<u32*>(e->data);
    *changed = *target != a;
    *target = a;
    *length = la;
    *position = pa;
    return 0;
}

}  // namespace

tunable_entry dirty_setting_entries[4] = {
    {.name = "dirty_ratio", .data = &dirty_setting.dirty_ratio, .max_length = 4, .mode = 0644, .handler = dirty_ratio_handler, .bound_min = &ratio_min, .bound_max = &ratio_max},
    {.name = "dirty_bytes", .data = &dirty_setting.dirty_bytes, .max_length = 4, .mode = 0644, .handler = dirty_bytes_handler, .bound_min = &dirty_bytes_min, .bound_max = nullptr},
    {.name = "dirty_background_ratio", .data = &dirty_setting.background_ratio, .max_length = 4, .mode = 0644, .handler = dirty_background_ratio_handler, .bound_min = &ratio_min,
     .bound_max = &ratio_max},
    {.name = "dirty_background_bytes", .data = &dirty_setting.background_bytes, .max_length = 4, .mode = 0644, .handler = dirty_background_bytes_handler,
     .bound_min = &background_bytes_min, .bound_max = nullptr},
};

int dirty_background_ratio_handler(tunable_entry* e, int write, void* buffer, size_t* length, u64* position) {
    int r = setting_int_vector_minmax(e, write, buffer, length, position);
    if (!r && write)
        dirty_setting.background_bytes = 0;
    return r;
}

int dirty_background_bytes_handler(tunable_entry* e, int write, void* buffer, size_t* length, u64* position) {
    bool changed;
    int r = bytes_write(e, write, buffer, length, position, &changed);
    if (!r && write)
        dirty_setting.background_ratio = 0;
    return r;
}

int dirty_ratio_handler(tunable_entry* e, int write, void* buffer, size_t* length, u64* position) {
    s32 old = dirty_setting.dirty_ratio;
    int r = setting_int_vector_minmax(e, write, buffer, length, position);
    if (!r && write && dirty_setting.dirty_ratio != old) {
        dirty_setting.dirty_bytes = 0;
        dirty_period_update();
    }
    return r;
}

int dirty_bytes_handler(tunable_entry* e, int write, void* buffer, size_t* length, u64* position) {
    bool changed;
    int r = bytes_write(e, write, buffer, length, position, &changed);
    if (!r && changed) {
        dirty_setting.dirty_ratio = 0;
        dirty_period_update();
    }
    return r;
}

}  // namespace kern
