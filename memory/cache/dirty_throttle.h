#pragma once
// Throttling of writers that dirty pages faster than write-back cleans them.
#include "base/types.h"

namespace kern {

struct file_mapping_record;
struct backing_device_record;

// Dirty (and unstable) pages of accounted mappings, and pages under write-back, system-wide.
u32 dirty_pages_reclaimable();
u32 writeback_pages_global();

// Pages the running task dirtied in an accounted mapping: its dirtied count and written bytes,
// and this CPU's count between throttle checks.
void dirty_task_account(s32 pages);
// A redirtied page was counted again: take it off the task's count.
void dirty_task_unaccount(s32 pages);
// Exit: the pages an exiting task dirtied since its last pause, charged to the next writer on
// this CPU.
void dirty_leftover_add(s32 pages);

// Called after a task dirtied pages of the mapping: once the task's own pause threshold or this
// CPU's rate-limit step is reached, the throttle body may pause it.
void dirty_throttle_check(file_mapping_record* mapping, u32 pages_dirtied);
// The same for a caller that found the mapping's dirty pages accounted already (a write
// tests that once for all its pages).
void dirty_throttle_count(file_mapping_record* mapping, u32 pages_dirtied);
// Reclaim's brake: while more pages are under write-back than the dirty limit allows (plus a
// tenth), waits for the devices to drain; an allocation that may not do I/O or enter the file
// systems pauses once at most.
void reclaim_writeback_throttle(u32 alloc_flags);
// Its test, on exact counts whenever the folded ones say "over".
bool reclaim_writeback_over_limit();

// What one pass of the throttle works out for a writer to a device (pages, ticks, pages/s).
struct dirty_pause_plan {
    u32 limit;             // the global limit (the hard one or the smoothed one, whichever is higher)
    u32 setpoint;          // where the global part of the position ratio is 1024
    u32 device_setpoint;   // the device's part of it
    u32 task_rate;         // the rate the writer may dirty at: the device's rate limit x position ratio
    long period;           // what the pages dirtied take at that rate
    long pause;            // period less the think time; at most pause_max_ticks
    u32 pause_threshold;   // pages to dirty before the next check
};
constexpr long dirty_pause_max_ticks = 20;   // a fifth of a second
constexpr u32 dirty_pause_threshold_max = 1024;
// The plan for a writer that dirtied pages_dirtied pages and ran think ticks since its last
// pause, by the global and the device's limits and dirty counts (hard and background limits,
// dirty = dirty + unstable + under write-back).
void dirty_pause_plan_make(const backing_device_record* d, u32 hard, u32 background, u32 dirty, u32 device_limit,
                           u32 device_dirty, u32 pages_dirtied, long think, dirty_pause_plan* plan);
// The pause itself, for a writer to the device that dirtied pages_dirtied pages: over the
// free-run point it sleeps by the plan (again and again while at the global limit), marks the
// device exceeded while it is over its share, and leaves the task's count reset and its pause
// threshold set.
void dirty_throttle_body(backing_device_record* d, u32 pages_dirtied);
#if !KERN_IMAGE
// Host tests: the pauses go here (ticks) instead of to a sleep.
extern void (*dirty_pause_sleep_hook)(long ticks);
#endif

}  // namespace kern
