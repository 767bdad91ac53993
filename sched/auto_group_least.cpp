// Least automatic groups: a new session stays in the root group. Replaced with automatic groups.
#include "sched/auto_group.h"
#include "sched/task_group.h"

namespace kern {

u32 auto_group_enabled = 0;

void auto_group_create_and_join(task_record*) {}
int auto_group_wanted(task_record*, task_group_record*) { return 0; }
task_group_record* auto_group_task_group(task_record*) { return &task_group_root; }
void auto_group_free(task_group_record*) {}

}  // namespace kern
