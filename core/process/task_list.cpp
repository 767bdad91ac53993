#include "core/process/task_list.h"

#include "core/process/task_record.h"

namespace kern {

rwlock task_list_lock = RWLOCK_INIT("task_list_lock");
list_node all_tasks = KERN_LIST_HEAD_INIT(all_tasks);

task_record* thread_group_next(const task_record* t) {
    list_node* n = __atomic_load_n(&t->thread_group_link.next, __ATOMIC_ACQUIRE);
    if (!n) return const_cast<task_record*>(t);  // never linked: alone
    return container_of(n, task_record, thread_group_link);
}

}  // namespace kern
