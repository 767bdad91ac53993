#pragma once
// The CPU-time timers of tasks and processes, as the tick sees them.
#include "base/types.h"

namespace kern {

struct task_record;

// Fires the running task's expired CPU-time timers (called from every tick).
void cpu_timers_tick_check(task_record* t);

}  // namespace kern
