#pragma once
// Automatic scheduling groups: each session gets its own.
#include "base/types.h"

namespace kern {

struct task_record;
struct task_group_record;
struct text_iterator;

// Nonzero: tasks of the fair class run in their session's group rather than the root.
extern u32 auto_group_enabled;

// Gives the task's process a new automatic group (it just created a session).
void auto_group_create_and_join(task_record* task);
// 1 when the task, named to `group` by its control groups, goes to its session's group instead.
int auto_group_wanted(task_record* task, task_group_record* group);
// The task group of the task's process's automatic group.
task_group_record* auto_group_task_group(task_record* task);
// Frees the automatic-group record of a task group being freed.
void auto_group_free(task_group_record* group);
// The task's group and its nice value as one line.
void auto_group_show(text_iterator* it, task_record* task);
// The nice value of the task's group: -22 outside -20..19.
int auto_group_set_nice(task_record* task, int nice);

}  // namespace kern
