#pragma once
// The control-group freezer: a built-in group subsystem that freezes and thaws every task of
// a group with the task freezer. Each group below the top has a state file; writing the
// frozen name asks the group's tasks to freeze, writing the thawed name wakes them.
//
//   thawed --freeze write--> freezing --read or write finds all frozen--> frozen
//      ^                        |                                            |
//      +------ thaw write ------+--------------------------------------------+
#include "base/spinlock.h"
#include "base/types.h"
#include "services/control_group.h"

namespace kern {

struct task_record;

constexpr int freezer_subsystem_id = 5;

enum freezer_state_value : u32 { freezer_thawed = 0, freezer_freezing = 1, freezer_frozen = 2 };

struct freezer_group {
    group_subsystem_state state;
    u32 value;     // freezer_state_value; written under the lock, read atomically
    spinlock lock;  // taken with interrupts off
};

extern group_subsystem_ops freezer_subsystem;

// Whether the task's freezer group is freezing or frozen.
bool freezer_task_in_freezing_group(task_record* task);
// Frozen, or stopped or traced while its freeze is asked for.
bool freezer_task_frozen_enough(task_record* task);

}  // namespace kern
