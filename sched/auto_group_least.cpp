// Least automatic groups: a new session stays in the root group. Replaced with automatic groups.
#include "sched/auto_group.h"
#include "sched/task_group.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

u32 auto_group_enabled = 0;

void auto_group_create_and_join(task_record*) {}
int auto_group_wanted(task_record*, task_group_record*) { return 0; }
task_group_record* auto_group_task_group(task_record*) { return &task_group_root; }
void auto_group_free(task_group_record*) {}

// Every task is in the root group, numbered 0, at nice 0.
void auto_group_show(text_iterator* it, task_record*) { text_puts(it, "/autogroup-0 nice 0\n"); }

// There is no group to carry the value: a nice value in range is accepted and has no effect.
int auto_group_set_nice(task_record*, int nice) { return nice < -20 || nice > 19 ? -einval : 0; }

}  // namespace kern
