#pragma once
// The scheduler's trace points. Probes are void probe(void* data, <arguments>); sites pass
// exactly these argument types:
//   sched_switch      (task_record* previous, task_record* next)   run-queue lock held, interrupts off
//   sched_wake        (task_record* woken, int success)            at the wake finish
//   sched_wake_new    (task_record* woken, int success)            a forked task's first wake-up
//   sched_migrate     (task_record* task, int new_cpu)             before the task's CPU changes
//   sched_process_free, sched_process_exit, sched_wait_task        (task_record* task)
//   sched_process_wait (process_id_record* waited_for)             null: any child
//   sched_process_fork (task_record* parent, task_record* child)
//   sched_process_exec (task_record* task, s32 old_pid, exec_request* request)
//   sched_stat_wait, sched_stat_sleep, sched_stat_iowait, sched_stat_blocked (task_record* task, u64 delay_ns)
//   sched_stat_runtime (task_record* task, u64 run_ns, u64 virtual_ns)
//   sched_pi_setprio  (task_record* task, int new_priority)
//   sched_kthread_stop (task_record* task), sched_kthread_stop_ret (int result)
// Tracers attach probes to them by name; event classes attach to the same records.
#include "trace/tracepoint.h"

namespace kern {

extern tracepoint_record tracepoint_sched_switch;
extern tracepoint_record tracepoint_sched_wake;
extern tracepoint_record tracepoint_sched_wake_new;
extern tracepoint_record tracepoint_sched_migrate;
extern tracepoint_record tracepoint_sched_process_free, tracepoint_sched_process_exit, tracepoint_sched_wait_task;
extern tracepoint_record tracepoint_sched_process_wait;
extern tracepoint_record tracepoint_sched_process_fork;
extern tracepoint_record tracepoint_sched_process_exec;
extern tracepoint_record tracepoint_sched_stat_wait, tracepoint_sched_stat_sleep, tracepoint_sched_stat_iowait,
    tracepoint_sched_stat_blocked;
extern tracepoint_record tracepoint_sched_stat_runtime;
extern tracepoint_record tracepoint_sched_pi_setprio;
extern tracepoint_record tracepoint_sched_kthread_stop, tracepoint_sched_kthread_stop_ret;

}  // namespace kern
