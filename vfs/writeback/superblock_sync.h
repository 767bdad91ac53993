#pragma once
// Dirty superblocks written every write-back interval by a thread of their own, so that a
// superblock's summary (free counts, state) reaches the disk without waiting for a sync or an
// unmount.
#include "base/types.h"

namespace kern {

// The tick the sync timer is due at for an interval in centiseconds: now plus the interval,
// rounded up to a whole second; 0 when the interval is 0 (no periodic sync).
u32 superblock_sync_due(u32 now, u32 interval_cs);
// Re-arms the timer from the current interval (nothing when it is 0 or before the start).
void superblock_sync_timer_arm();
// Passes the thread made (each writes every dirty superblock).
extern u32 superblock_sync_passes;
// Start-up: the thread and the first arming.
int superblock_sync_start();

struct tunable_entry;
// The write-back interval's setting: a bounded number; a stored value re-arms the timer.
int writeback_interval_handler(tunable_entry* e, int write, void* buffer, size_t* length, u64* position);

}  // namespace kern
