#pragma once
// The control groups' fork and exit hooks, in the order the process code calls them: the
// child takes its parent's set, the built-in subsystems' fork callbacks run, the child joins
// its set's task list once it is visible; exit moves the task to the initial set.
namespace kern {

struct task_record;

void group_task_fork(task_record* child);
void group_fork_callbacks_run(task_record* child);
void group_task_fork_link(task_record* child);
void group_task_exit(task_record* t, bool run_callbacks);

}  // namespace kern
