#pragma once
// The task lists' lock and the list of every thread-group leader.
#include "base/lib/list.h"
#include "base/rwlock.h"

namespace kern {

struct task_record;

// Guards the parent and child links, the thread-group and all-tasks lists and the id links;
// writers take it with interrupts off.
extern rwlock task_list_lock;
// Every thread-group leader, through all_tasks_link.
extern list_node all_tasks;

// The next thread of t's thread group, in the circular thread-group list (t itself when it
// is alone).
task_record* thread_group_next(const task_record* t);

}  // namespace kern
