#pragma once
// The reclaim trace points: the reclaim thread's sleeps and wake-ups, the three drivers' passes,
// the cache-shrink callbacks' runs, the LRU passes' isolation, write-out and inactive-list
// shrinking, and the out-of-memory score adjustment. Sites pass exactly these argument types.
#include "trace/tracepoint.h"

namespace kern {

struct page_record;
struct shrink_callback_record;
struct task_record;

// (s32 node id): the reclaim thread before it sleeps for good
extern tracepoint_record tracepoint_reclaim_thread_sleep;
// (s32 node id, s32 order): the reclaim thread before a balancing pass
extern tracepoint_record tracepoint_reclaim_thread_wakeup;
// (s32 node id, u32 zone index, s32 order): an allocator's request that wakes the thread
extern tracepoint_record tracepoint_reclaim_wake_request;

// (u32 order, s32 may_write, u32 allocation flags): direct, group and soft-limit reclaim start
extern tracepoint_record tracepoint_reclaim_direct_begin, tracepoint_reclaim_group_begin,
    tracepoint_reclaim_soft_begin;
// (u32 pages freed): and end
extern tracepoint_record tracepoint_reclaim_direct_end, tracepoint_reclaim_group_end, tracepoint_reclaim_soft_end;

// (const shrink_callback_record*, const shrink_callback_trace*): a callback's share computed,
// and its run done
struct shrink_callback_trace {
    s32 carried;        // pending work taken over from earlier runs
    u32 alloc_flags;
    u32 scanned;        // LRU pages scanned
    u32 lru_pages;
    u32 objects;        // what the cache said it holds
    u64 delta;          // this run's share
    s32 total;          // objects to scan (start), or left unscanned (end)
    s32 new_pending;
    s32 last_result;    // the callback's last answer
};
extern tracepoint_record tracepoint_reclaim_shrink_start, tracepoint_reclaim_shrink_end;

// (const lru_isolate_trace*): one batch taken off an LRU list; the group form is never fired
struct lru_isolate_trace {
    s32 order;
    u32 requested, scanned, taken;
    u32 block_taken, block_dirty, block_failed;   // block reclaim's neighbours
    u32 mode;
    s32 file;
};
extern tracepoint_record tracepoint_reclaim_lru_isolate, tracepoint_reclaim_group_lru_isolate;

// The kind of a page reclaim wrote or a pass shrank, and how it waited.
constexpr s32 reclaim_trace_anon = 0x1;
constexpr s32 reclaim_trace_file = 0x2;
constexpr s32 reclaim_trace_sync = 0x4;
constexpr s32 reclaim_trace_async = 0x8;
constexpr s32 reclaim_trace_mixed = 0x10;

// (const page_record*, s32 flags): a dirty page handed to its write-page operation
extern tracepoint_record tracepoint_reclaim_write_page;
// (s32 node id, s32 zone index, u32 scanned, u32 freed, u32 priority, s32 flags)
extern tracepoint_record tracepoint_reclaim_shrink_inactive;

// (const task_record*, s32 new adjustment): a process's out-of-memory score adjustment stored
extern tracepoint_record tracepoint_oom_adjust;

}  // namespace kern
