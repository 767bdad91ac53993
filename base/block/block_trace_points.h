#pragma once
// The block layer's trace points: each step a request takes through the layer. Probes get the
// queue and the request (or its numbers); a site costs one load and test while nothing listens.
//
//   submit ─ queue ─ [remap] ─ [bounce] ─ plug? ─ insert / back merge ─ unplug ─ issue ─ complete
//
// A block_request is both what a submitter hands in and what the driver sees, so the points
// named after a submitted piece (queue, merges, bounce, split, remap) and those named after a
// driver request (insert, issue, complete) get the same record type.
#include "trace/tracepoint.h"

namespace kern {

struct block_queue;
struct block_request;

// Request points, probe (data, queue, request); complete adds the error (int, 0 or negative).
extern tracepoint_record tracepoint_block_rq_insert;
extern tracepoint_record tracepoint_block_rq_issue;
extern tracepoint_record tracepoint_block_rq_requeue;
extern tracepoint_record tracepoint_block_rq_complete;
extern tracepoint_record tracepoint_block_rq_abort;
// Submitted pieces, probe (data, queue, request); complete adds the error.
extern tracepoint_record tracepoint_block_bio_queue;
extern tracepoint_record tracepoint_block_bio_backmerge;
extern tracepoint_record tracepoint_block_bio_frontmerge;
extern tracepoint_record tracepoint_block_bio_bounce;
extern tracepoint_record tracepoint_block_bio_complete;  // (data, queue, request, int error)
// A request taken or waited for: (data, queue, request or null, u32 mode).
extern tracepoint_record tracepoint_block_getrq;
extern tracepoint_record tracepoint_block_sleeprq;
// Plugging: (data, queue); the unplugs add the number of requests let go (u32).
extern tracepoint_record tracepoint_block_plug;
extern tracepoint_record tracepoint_block_unplug_io;
extern tracepoint_record tracepoint_block_unplug_timer;
// (data, queue, request, u64 sector where the second half starts).
extern tracepoint_record tracepoint_block_split;
// (data, queue, request, u32 source device, u64 source sector): the request now addresses
// the disk, no longer the partition it was submitted to.
extern tracepoint_record tracepoint_block_remap;

}  // namespace kern
