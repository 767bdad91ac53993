// The scheduler's trace points (fired by the core, the wake-up paths and the CPU move).
#include "sched/core/sched_trace.h"

namespace kern {

KERN_TRACEPOINT_DEFINE(sched_switch);
KERN_TRACEPOINT_DEFINE(sched_wake);
KERN_TRACEPOINT_DEFINE(sched_wake_new);
KERN_TRACEPOINT_DEFINE(sched_migrate);

}  // namespace kern
