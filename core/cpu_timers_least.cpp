// The least CPU-time timers: none can be armed yet, so the tick finds nothing to fire.
#include "core/cpu_timers.h"

namespace kern {

void cpu_timers_tick_check(task_record*) {}

}  // namespace kern
