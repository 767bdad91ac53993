// A process's CPU times in their least form: the raw tick counts of its threads' user and system
// time, kept monotonic through the previous values, until run-time based scaling replaces it.
#include "core/signals/signal_records.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "sched/core/cpu_times.h"

namespace kern {

namespace {

void monotonic(u32 user, u32 system, u32* prev_user, u32* prev_system, u32* u, u32* s) {
    if (user > *prev_user) *prev_user = user;
    if (system > *prev_system) *prev_system = system;
    *u = *prev_user;
    *s = *prev_system;
}

}  // namespace

void process_cpu_times_scaled(task_record* task, u32* user, u32* system) {
    process_signal_record* sig = task->signal_record;
    if (!sig) {
        task_cpu_times_scaled(task, user, system);
        return;
    }
    u32 u = sig->user_time, s = sig->system_time;
    task_record* t = task;
    do {
        u += t->user_time;
        s += t->system_time;
        t = thread_group_next(t);
    } while (t != task);
    monotonic(u, s, &sig->prev_user_time, &sig->prev_system_time, user, system);
}

}  // namespace kern
