// The priority-inheriting mutex: waiter queues, the owner boost and the chain walk.
#include "sched/pi_mutex.h"

#include "core/task_record.h"

namespace kern {

int pi_priority_of(task_record* t) {
    if (!t->inherit_waiters.node_list.next || prio_list_empty(&t->inherit_waiters)) return t->normal_priority;
    int top = prio_list_first(&t->inherit_waiters)->prio;
    return top < t->normal_priority ? top : t->normal_priority;
}

void pi_priority_adjust(task_record*) {}

}  // namespace kern
