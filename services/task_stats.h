#pragma once
// Per-task accounting kept for the statistics interface: the memory integrals (resident and
// virtual pages times the CPU time they were held, in page-microseconds).
#include "base/types.h"

namespace kern {

struct task_record;

// Adds the task's resident and virtual pages times the CPU time since its last update; nothing
// for a task without an address space of its own.
void task_memory_integrals_update(task_record* task);
// A new task starts with empty integrals.
void task_memory_integrals_clear(task_record* task);

}  // namespace kern
