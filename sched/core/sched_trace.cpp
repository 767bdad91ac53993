// The scheduler's trace points (fired by the core, the wake-up paths, the CPU move, the fair
// class's statistics and the process code).
#include "sched/core/sched_trace.h"

namespace kern {

KERN_TRACEPOINT_DEFINE(sched_switch);
KERN_TRACEPOINT_DEFINE(sched_wake);
KERN_TRACEPOINT_DEFINE(sched_wake_new);
KERN_TRACEPOINT_DEFINE(sched_migrate);
KERN_TRACEPOINT_DEFINE(sched_process_free);
KERN_TRACEPOINT_DEFINE(sched_process_exit);
KERN_TRACEPOINT_DEFINE(sched_wait_task);
KERN_TRACEPOINT_DEFINE(sched_process_wait);
KERN_TRACEPOINT_DEFINE(sched_process_fork);
KERN_TRACEPOINT_DEFINE(sched_process_exec);
KERN_TRACEPOINT_DEFINE(sched_stat_wait);
KERN_TRACEPOINT_DEFINE(sched_stat_sleep);
KERN_TRACEPOINT_DEFINE(sched_stat_iowait);
KERN_TRACEPOINT_DEFINE(sched_stat_blocked);
KERN_TRACEPOINT_DEFINE(sched_stat_runtime);
KERN_TRACEPOINT_DEFINE(sched_pi_setprio);
KERN_TRACEPOINT_DEFINE(sched_kthread_stop);
KERN_TRACEPOINT_DEFINE(sched_kthread_stop_ret);

}  // namespace kern
