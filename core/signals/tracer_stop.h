#pragma once
// Tracer stops, for the delivery loop, the tracing requests and the system-call hooks.
#include "base/types.h"

namespace kern {

struct signal_info_record;

// Stops the running task for its tracer; entered and left with its handler-table lock held.
void tracer_stop(u32 exit_code, s32 why, bool clear_code, signal_info_record* info);
// A record of the running task's own, then the stop (lock held).
void trace_stop_notify(int sig, u32 exit_code, s32 why);
// An event stop: SIGTRAP with the event in bits 8 to 15 (takes the lock itself).
void trace_event_notify(u32 exit_code);
// A dequeued signal shown to the tracer first (lock held): the signal to deliver now, or 0.
int tracer_signal_report(int sig, signal_info_record* info);
// The job-control trap of a traced task (lock held).
void tracer_job_control_trap();

}  // namespace kern
