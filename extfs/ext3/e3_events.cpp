// ext3's trace events (their layouts are shared with ext4's).
#include "extfs/ext3/e3_trace.h"

#include "extfs/shared/ext_event_layouts.h"

namespace kern {

KERN_EXT_SHARED_EVENTS(e3, "ext3");

}  // namespace kern
