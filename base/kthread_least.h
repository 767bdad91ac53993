#pragma once
// Kernel tasks started from a function, in the least form tests need before process creation
// exists: records and 8 KB stacks come from a small static pool and are never reused.
#include "core/task_record.h"

namespace kern {

constexpr int kthread_least_pool = 32;

// Makes the running context the boot task of this CPU and gives the CPU its idle task.
// Called once; later calls do nothing.
void sched_boot_init();

// Starts fn(arg) as a runnable fair task named `name`; nullptr when the pool is used up.
// When fn returns the task ends (state dead) and never runs again.
task_record* kthread_least_start(void (*fn)(void*), void* arg, const char* name);
// The same, bound to one CPU (cpu < 0: anywhere).
task_record* kthread_least_start_on(void (*fn)(void*), void* arg, const char* name, int cpu);

// The idle loop of the least idle task: wakes expired timed sleepers and switches as soon as
// anything is runnable.
void idle_loop_least();

// Prepares a task record and its stack so that the first switch to it runs entry(prev).
void task_stack_prepare(task_record* t, thread_record* stack, void (*entry)());

}  // namespace kern
