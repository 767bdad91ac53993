#pragma once
// Nice values of tasks: reading, permission to raise priority, and setting.
#include "core/process/task_record.h"
#include "sched/classes/weights.h"

namespace kern {

inline int task_nice(const task_record* t) { return t->static_priority - 120; }
// Whether the task may lower its nice value to `nice` (its nice ceiling or the capability).
bool task_may_set_nice(task_record* t, int nice);
void task_nice_set(task_record* t, long nice);

}  // namespace kern
