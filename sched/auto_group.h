#pragma once
// Automatic scheduling groups: each session gets its own.
namespace kern {

struct task_record;
struct text_iterator;

// Gives the task's process a new automatic group (it just created a session).
void auto_group_create_and_join(task_record* task);
// The task's group and its nice value as one line.
void auto_group_show(text_iterator* it, task_record* task);
// The nice value of the task's group: -22 outside -20..19.
int auto_group_set_nice(task_record* task, int nice);

}  // namespace kern
