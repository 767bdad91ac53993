#pragma once
// Automatic scheduling groups: each session gets a task group of its own, shared by everything
// its processes fork, so that the fair class divides CPU time between sessions first. A group
// is counted by the processes that use it and destroyed with the last one.
#include "base/types.h"
#include "sched/waits/rwsem.h"

namespace kern {

struct task_record;
struct task_group_record;
struct process_signal_record;
struct text_iterator;

struct auto_group_record {
    s32 refs;                  // atomic
    task_group_record* group;
    rw_semaphore_record lock;  // guards nice
    s32 id;
    s32 nice;
};

// Nonzero: tasks of the fair class run in their session's group rather than the root.
extern u32 auto_group_enabled;
// The group of processes without one of their own (its group is the root); never destroyed.
extern auto_group_record default_auto_group;

// Gives the task's process a new automatic group (it just created a session).
void auto_group_create_and_join(task_record* task);
// Moves the task's process back to the default group.
void auto_group_leave(task_record* task);
// Process creation: the new record shares the creator's group. Release: drops the reference.
void auto_group_fork(process_signal_record* sig);
void auto_group_exit(process_signal_record* sig);
// 1 when the task, named to `group` by its control groups, goes to its session's group instead.
int auto_group_wanted(task_record* task, task_group_record* group);
// The task group of the task's process's automatic group.
task_group_record* auto_group_task_group(task_record* task);
// Frees the automatic-group record of a task group being freed.
void auto_group_free(task_group_record* group);
// 0, -22 outside -20..19, -1 without permission, -11 when changed less than 10 ticks ago.
int auto_group_set_nice(task_record* task, int nice);
void auto_group_show(text_iterator* it, task_record* task);
// The name of an automatic group in buf (its length), or 0 for other groups.
int auto_group_path(task_group_record* group, char* buf, int length);

}  // namespace kern
