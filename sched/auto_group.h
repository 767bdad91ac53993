#pragma once
// Automatic scheduling groups: each session gets its own.
namespace kern {

struct task_record;

// Gives the task's process a new automatic group (it just created a session).
void auto_group_create_and_join(task_record* task);

}  // namespace kern
