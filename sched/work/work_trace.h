#pragma once
// The work queues' trace points. Sites pass exactly these argument types:
//   work_queued    (const work_item*, const work_queue_record*, u32 requested_cpu, u32 pool_cpu)
//                  pool lock held, after the part is chosen
//   work_activated (const work_item*)        the item enters its pool's work list
//   work_started   (const work_item*, work_fn)   right before the function runs
//   work_finished  (const work_item*)        right after it returns: the item may be gone, so
//                                            nothing reads it
#include "sched/work/work_queue.h"
#include "trace/tracepoint.h"

namespace kern {

extern tracepoint_record tracepoint_work_queued, tracepoint_work_activated, tracepoint_work_started,
    tracepoint_work_finished;

}  // namespace kern
