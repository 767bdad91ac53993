#pragma once
// Scheduling policies and priorities: the derivation of a task's priorities, the changes of
// policy and of the inherited priority, the stopper's installation and the calls that read
// and set them.
#include "base/types.h"

namespace kern {

struct task_record;

constexpr u32 sched_reset_on_fork = 0x40000000;

inline bool policy_is_realtime(u32 policy) { return policy == 1 || policy == 2; }

// Stores policy and real-time priority and derives the priorities, class and weight. The
// caller holds the task's locks and has taken it off its queue.
void task_prio_normal(task_record* t, u32 policy, s32 rt_priority);
// Sets policy (negative: keep the task's) and real-time priority; with check the permission
// rules apply. 0 or a negative error.
int task_policy_set_core(task_record* t, s32 policy, const s32* priority, bool check);
int task_policy_set(task_record* t, s32 policy, const s32* priority);
int task_policy_set_kernel(task_record* t, u32 policy, const s32* priority);
// The inherited priority (the priority-inheriting mutex code holds the task's PI lock).
void task_priority_inherit(task_record* t, int priority);
// Installs (or, with null, removes) a CPU's stopper task: FIFO 99 in the stop class.
void cpu_stop_task_set(int cpu, task_record* stop);
// Turns every user task back to the normal policy.
void rt_tasks_normalize();
// The caller for 0, else the task with that process id (under a read section); null if none.
task_record* task_by_id(s32 id);
bool sched_param_permission(task_record* t);

// System calls.
int nice_call(s32 increment);
int sched_policy_set_call(s32 id, s32 policy, const s32* user_param);
int sched_param_set_call(s32 id, const s32* user_param);
int sched_policy_get_call(s32 id);
int sched_param_get_call(s32 id, s32* user_param);
int sched_priority_max_call(s32 policy);
int sched_priority_min_call(s32 policy);
int sched_rr_interval_call(s32 id, u32* user_interval);

}  // namespace kern
