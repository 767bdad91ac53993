// The block layer's trace point records.
#include "base/block/block_trace_points.h"

namespace kern {

// Defines the tracepoint_ records that the header declares extern, one for each point. They hold
// no logic of their own: code that fires a point and code that attaches a probe both reach the
// same record by its name.
KERN_TRACEPOINT_DEFINE(block_rq_insert);
KERN_TRACEPOINT_DEFINE(block_rq_issue);
KERN_TRACEPOINT_DEFINE(block_rq_requeue);
KERN_TRACEPOINT_DEFINE(block_rq_complete);
KERN_TRACEPOINT_DEFINE(block_rq_abort);
KERN_TRACEPOINT_DEFINE(block_bio_queue);
KERN_TRACEPOINT_DEFINE(block_bio_backmerge);
KERN_TRACEPOINT_DEFINE(block_bio_frontmerge);
KERN_TRACEPOINT_DEFINE(block_bio_bounce);
KERN_TRACEPOINT_DEFINE(block_bio_complete);
KERN_TRACEPOINT_DEFINE(block_getrq);
KERN_TRACEPOINT_DEFINE(block_sleeprq);
KERN_TRACEPOINT_DEFINE(block_plug);
KERN_TRACEPOINT_DEFINE(block_unplug_io);
KERN_TRACEPOINT_DEFINE(block_unplug_timer);
KERN_TRACEPOINT_DEFINE(block_split);
KERN_TRACEPOINT_DEFINE(block_remap);

}  // namespace kern
