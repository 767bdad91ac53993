// ext4's trace events: those whose layouts are shared with ext3's, and delayed allocation's
// write preparation (ext4's own event of the shared write class).
#include "ext4/inode/e4_trace.h"

#include "extfs/shared/ext_event_layouts.h"

namespace kern {

KERN_EXT_SHARED_EVENTS(e4, "ext4");

KERN_TRACEPOINT_DEFINE(e4_ev_delalloc_write_begin);
KERN_TRACE_EVENT(e4_shared_events::write_begin_family, e4_ev_delalloc_write_begin, ext_events::write_begin_format);

}  // namespace kern
