#pragma once
// How many dirty pages the system and a backing device may hold, and how hard a writer is held
// back as the dirty count nears the limits. The settings are the tunables' values; 0 in the
// byte forms means "use the ratio", and a ratio of 0 turns that limit off without any division
// by it.
#include "base/types.h"
#include "core/kernel/setting.h"
#include "memory/cache/share_estimator.h"

namespace kern {

struct dirty_settings {
    s32 dirty_ratio;            // percent of dirtyable memory
    u32 dirty_bytes;            // nonzero overrides the ratio
    s32 background_ratio;
    u32 background_bytes;
    s32 highmem_dirtyable;
    s32 writeback_interval_cs;
};
extern dirty_settings dirty_setting;
extern u32 dirty_limit_smoothed_pages;
extern u32 dirty_rate_limit_pages;        // per-CPU step between throttle checks, at least 16
extern share_estimator completion_share_estimator;

struct zone_record;

u32 dirtyable_memory_global();
// Whether the zone's dirty, unstable and under-write-back pages stay within its share of the
// hard limit (its own dirtyable pages against the system's), so that pages about to be
// written can be spread over the zones instead of filling one with dirt.
bool zone_dirty_within_limit(const zone_record* z);
void dirty_thresholds_global(u32* background, u32* hard);
// The global part of the position ratio (1024 at the setpoint, 0 at or past the limit).
s64 dirty_position_ratio_global(u32 hard, u32 background, u32 dirty);
// The whole ratio for a device, in 1/1024 units: the global part scaled by where the device's
// dirty pages stand against its own share.
u64 backing_device_position_ratio(u32 write_bandwidth, u32 hard, u32 background, u32 dirty, u32 device_limit,
                                  u32 device_dirty);
struct backing_device_record;
// The device's part of the hard (or background) limit: its share of recent write completions
// of what the devices' minimum ratios leave, plus its own minimum, at most its maximum.
u32 backing_device_dirty_share(backing_device_record* d, u32 hard);
// Write-back of n pages of the device ended: its written count and its completions.
void backing_device_count_write_completions(backing_device_record* d, u32 n);
inline void backing_device_count_write_completion(backing_device_record* d) {
    backing_device_count_write_completions(d, 1);
}
// Every 20 ticks at most: the device's write bandwidth from its written pages and, given a hard
// limit, the global limit's smoothing and the device's dirty rate limit from the pages dirtied
// (the flusher passes 0 for the limits and counts). Pages and ticks; the caller holds the
// device's write-back list lock. start: when the caller began, so that an idle time before it
// is not taken for slow writing.
void backing_device_bandwidth_update(backing_device_record* d, u32 hard, u32 background, u32 dirty,
                                     u32 device_limit, u32 device_dirty, u32 start);
// The share estimator's period follows the dirty limit: 2 + log2(total - 1), at least 2.
u32 dirty_period_shift(u32 dirty_total);
void dirty_period_update();
void dirty_rate_limit_update();

// Handlers of the settings (published by the tunables tree).
int dirty_ratio_handler(tunable_entry* e, int write, void* buffer, size_t* length, u64* position);
int dirty_bytes_handler(tunable_entry* e, int write, void* buffer, size_t* length, u64* position);
int dirty_background_ratio_handler(tunable_entry* e, int write, void* buffer, size_t* length, u64* position);
int dirty_background_bytes_handler(tunable_entry* e, int write, void* buffer, size_t* length, u64* position);
extern tunable_entry dirty_setting_entries[4];

}  // namespace kern
