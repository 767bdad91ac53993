#pragma once
// The scheduler's trace points. Probes are void probe(void* data, <arguments>):
//   sched_switch      (task_record* previous, task_record* next)   run-queue lock held, interrupts off
//   sched_wake        (task_record* woken, int success)            at the wake finish
//   sched_wake_new    (task_record* woken, int success)            a forked task's first wake-up
//   sched_migrate     (task_record* task, int new_cpu)             before the task's CPU changes
// Tracers attach probes to them by name; event classes attach to the same records.
#include "trace/tracepoint.h"

namespace kern {

extern tracepoint_record tracepoint_sched_switch;
extern tracepoint_record tracepoint_sched_wake;
extern tracepoint_record tracepoint_sched_wake_new;
extern tracepoint_record tracepoint_sched_migrate;

}  // namespace kern
