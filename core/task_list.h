#pragma once
// Every task of the system on one list, for the walks that visit them all (the task-state
// dump). Tasks enter when they are made and leave when their record is released.
#include "core/task_record.h"

namespace kern {

void task_list_add(task_record* t);
void task_list_remove(task_record* t);
// Calls fn(task, arg) for every listed task, in the order they entered; fn must not sleep.
void tasks_for_each(void (*fn)(task_record* t, void* arg), void* arg);

}  // namespace kern
