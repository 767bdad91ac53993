#pragma once
// CPU affinity: the CPUs a task may run on, and moving tasks between CPUs.
#include "base/types.h"

namespace kern {

struct task_record;
struct cpu_mask;

// A move handed to the stopper of the task's CPU.
struct migration_request {
    task_record* task;
    int dest_cpu;
};

// 1 when the task is on dest (or no longer on src), 0 when it cannot move; interrupts off.
int task_move_to_cpu(task_record* t, int src, int dest);
int migration_stop_callback(void* request);
// Before a new program image is loaded: move the caller to a better CPU.
void exec_balance_cpu();
void task_allowed_cpus_store(task_record* t, const cpu_mask* mask);
int task_allowed_cpus_set(task_record* t, const cpu_mask* mask);   // 0 or -22
// Sets the mask with no check and no move: a sleeping task goes there at its next wake-up,
// a running one once it next sleeps (CPUs coming and going rebind their own threads so).
void task_allowed_cpus_force(task_record* t, u32 mask);
// On a dying CPU, offline, interrupts off: every task queued there but the running one moves
// to an active CPU it may run on (one left none may run anywhere, logged). The number moved.
u32 dying_cpu_tasks_move();
// After a CPU's death: the space its idle task borrowed is dropped.
void offline_cpu_drop_address_space(int cpu);
int sched_affinity_set(s32 id, const cpu_mask* mask);
int sched_affinity_get(s32 id, cpu_mask* mask);
int sched_affinity_set_call(s32 id, u32 length, const void* user_mask);
int sched_affinity_get_call(s32 id, u32 length, void* user_mask);   // bytes written

}  // namespace kern
