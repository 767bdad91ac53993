#pragma once
// The control-group freezer's side of the task freezer.
namespace kern {

struct task_record;

// Whether the task's control group is being frozen.
bool freezer_task_in_freezing_group(task_record* task);

}  // namespace kern
