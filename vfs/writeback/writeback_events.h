#pragma once
// The write-back trace points: the flusher's passes, its start and stop, the inodes it writes
// and those it takes from the dirty list. Sites pass exactly these argument types.
#include "trace/tracepoint.h"

namespace kern {

struct backing_device_record;
struct inode_record;

// (s32 pages written by the pass)
extern tracepoint_record tracepoint_writeback_pass_done;
// (const backing_device_record*)
extern tracepoint_record tracepoint_writeback_flusher_start, tracepoint_writeback_flusher_stop,
    tracepoint_writeback_wake_background, tracepoint_writeback_no_work_item, tracepoint_writeback_wake_flusher,
    tracepoint_writeback_wake_forker, tracepoint_writeback_device_registered, tracepoint_writeback_device_unregistered;
// (u32 background threshold, u32 dirty threshold), with the global counters read at the record
extern tracepoint_record tracepoint_writeback_thresholds_computed;
// (u32 time-out in microseconds, u32 time waited in microseconds)
extern tracepoint_record tracepoint_writeback_device_congestion_wait, tracepoint_writeback_zone_congestion_wait;
// (const backing_device_record*, const inode_record*, s32 budget at entry, s32 budget left)
extern tracepoint_record tracepoint_writeback_inode_written, tracepoint_writeback_inode_requeued;
// (const backing_device_record*, u32 oldest time or 0, s32 age in ms, s32 inodes moved, s32 reason)
extern tracepoint_record tracepoint_writeback_inodes_selected;

// The name the events give a backing device (its device's, else its own).
const char* backing_device_trace_name(const backing_device_record* d);

}  // namespace kern
