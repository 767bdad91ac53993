#pragma once
// Least control groups: every task is in the one set, whose CPU state is the root task group
// and whose placement set is every active CPU. Until the control-group core exists, a few
// tasks can be placed in other task groups here (the set's per-task placement).
#include "base/types.h"

namespace kern {

struct task_record;
struct task_group_record;

// The task group the task's set names for the CPU subsystem.
task_group_record* cgroup_least_cpu_group(task_record* t);
// Places the task in g (null: back to the root) and moves it there: 0, -22 for a real-time
// task and a group without real-time runtime, or -28 when the placement table is full. A placed task must be taken back (null) before it exits.
int cgroup_least_place(task_record* t, task_group_record* g);

}  // namespace kern
