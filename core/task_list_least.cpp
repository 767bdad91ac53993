// The task list in its least form, until process creation keeps it: one spin-locked list of
// the tasks that were made.
#include "base/lib/list.h"
#include "base/spinlock.h"
#include "core/task_list.h"

namespace kern {

namespace {
spinlock task_list_lock = SPINLOCK_INIT("task_list_least");
list_node all_tasks = KERN_LIST_HEAD_INIT(all_tasks);
}  // namespace

void task_list_add(task_record* t) {
    spinlock_irqsave_guard g(task_list_lock);
    list_add_tail(&t->all_tasks_link, &all_tasks);
}

void task_list_remove(task_record* t) {
    spinlock_irqsave_guard g(task_list_lock);
    list_del_init(&t->all_tasks_link);
}

void tasks_for_each(void (*fn)(task_record* t, void* arg), void* arg) {
    spinlock_irqsave_guard g(task_list_lock);
    list_for_each(pos, &all_tasks) fn(list_entry(pos, task_record, all_tasks_link), arg);
}

}  // namespace kern
