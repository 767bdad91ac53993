#pragma once
// Throttling of writers that dirty pages faster than write-back cleans them.
#include "base/types.h"

namespace kern {

struct file_mapping_record;
struct backing_device_record;

// Dirty (and unstable) pages of accounted mappings, and pages under write-back, system-wide.
u32 dirty_pages_reclaimable();
u32 writeback_pages_global();

// Called after a task dirtied pages of the mapping: every few pages it may pause the task.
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
// The pause itself, for a writer to the device.
void dirty_throttle_body(backing_device_record* d);

}  // namespace kern
