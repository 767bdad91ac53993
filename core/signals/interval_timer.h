#pragma once
// The per-process interval timers (real, virtual, profiling) and the alarm helper.
#include "base/types.h"
#include "core/process/time_calls.h"

namespace kern {

struct precise_timer;
struct process_signal_record;
struct task_record;

constexpr int itimer_real = 0, itimer_virtual = 1, itimer_prof = 2;

struct interval_timer_value {
    time_val interval;
    time_val value;
};
static_assert(sizeof(interval_timer_value) == 16);

void interval_timer_real_init(process_signal_record* sig);
int interval_timer_real_expired(precise_timer* timer);
time_val interval_timer_real_left(precise_timer* timer);
// The real timer again after its SIGALRM was taken; the handler-table lock is held.
void interval_timer_real_rearm(process_signal_record* sig);
// The last thread left: nothing may fire into the record any more.
void interval_timers_exit(process_signal_record* sig);
int interval_timer_read(int which, interval_timer_value* out);
int interval_timer_write(int which, const interval_timer_value* value, interval_timer_value* old);
void interval_timer_cpu_read(task_record* task, int clock, interval_timer_value* out);
void interval_timer_cpu_arm(task_record* task, int clock, const interval_timer_value* value, interval_timer_value* old);
u32 alarm_arm_seconds(u32 seconds);
int getitimer_call(int which, interval_timer_value* user_value);
int setitimer_call(int which, const interval_timer_value* user_value, interval_timer_value* user_old);

}  // namespace kern
