#pragma once
// The boot task and the boot CPU's idle task: static records that exist before any task can
// be created.
#include "core/process/task_record.h"

namespace kern {

// Makes the running context the boot task of this CPU and gives the CPU its idle task.
// Called once; later calls do nothing.
void sched_boot_init();

// Prepares a task record and its stack so that the first switch to it runs entry(prev).
void task_stack_prepare(task_record* t, thread_record* stack, void (*entry)());

}  // namespace kern
