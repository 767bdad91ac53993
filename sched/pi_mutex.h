#pragma once
// The priority-inheriting mutex: its owner runs at the priority of its most urgent waiter,
// along chains of owners that are themselves blocked on such mutexes.
#include "base/lib/prio_list.h"
#include "base/spinlock.h"
#include "base/types.h"

namespace kern {

struct task_record;

// The normal priority, or the top PI waiter's when that is more urgent.
int pi_priority_of(task_record* t);
// After a policy or priority change: requeue the task's waiter and walk its chain.
void pi_priority_adjust(task_record* t);

}  // namespace kern
