#pragma once
// Kernel tasks started from a function, in the least form needed before process creation
// exists: records and 8 KB stacks come from a small static pool; a record is reused once its
// task has ended and switched away for the last time (and, for a spawned task, was halted).
#include "core/task_record.h"

namespace kern {

constexpr int kthread_least_pool = 64;

// Makes the running context the boot task of this CPU and gives the CPU its idle task.
// Called once; later calls do nothing.
void sched_boot_init();

// Starts fn(arg) as a runnable fair task named `name`; nullptr when the pool is used up.
// When fn returns the task ends (state dead) and never runs again.
task_record* kthread_least_start(void (*fn)(void*), void* arg, const char* name);
// The same, bound to one CPU (cpu < 0: anywhere).
task_record* kthread_least_start_on(void (*fn)(void*), void* arg, const char* name, int cpu);

// Creates fn(arg) as a task that does not run until it is woken (task_wake); nullptr when the
// pool is used up. Its result is what kthread_least_halt returns.
task_record* kthread_least_spawn(int (*fn)(void*), void* arg, const char* name);
// Binds a task that has not run yet to one CPU.
void kthread_least_pin(task_record* t, int cpu);
// Asks a spawned task to stop, wakes it, waits until it has ended and gives its record back;
// returns its function's result.
int kthread_least_halt(task_record* t);
// The argument a task of this pool was started with (null for other tasks).
void* kthread_least_data(const task_record* t);
// Non-zero when the running kernel task has been asked to stop.
int system_thread_stop_requested();

// Prepares a task record and its stack so that the first switch to it runs entry(prev).
void task_stack_prepare(task_record* t, thread_record* stack, void (*entry)());

}  // namespace kern
