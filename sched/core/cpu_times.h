#pragma once
// A task's and a process's user and system times in ticks, never decreasing between calls.
#include "base/types.h"
#include "sched/core/cpu_time.h"

namespace kern {

struct task_record;

// Sums over the threads of the task's process plus the reaped threads' times.
void process_cpu_times_scaled(task_record* task, u32* user, u32* system);

}  // namespace kern
