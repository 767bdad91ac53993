#pragma once
// The CPU subsystem of the control groups: every group of its hierarchy is a task group (the
// top one the static root), and moving tasks between groups moves them between task groups.
// Its files set the group's share and its real-time budget and period.
#include "services/control_group.h"

namespace kern {

struct task_group_record;
struct task_record;

constexpr int cpu_subsystem_id = 1;

extern group_subsystem_ops cpu_subsystem;

// The task group the task's membership set names (the root when the subsystem has no state
// there). Caller keeps the set alive: an RCU read, or the task's run-queue lock.
task_group_record* task_group_of_set(task_record* t);
// The task group of a group of the CPU subsystem's hierarchy.
task_group_record* task_group_of_group(control_group* g);

}  // namespace kern
