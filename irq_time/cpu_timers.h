#pragma once
// CPU-time clocks as the process interval timers, the CPU-time limits and the tick see them:
// the running totals of a process, the cached earliest expiries and the per-tick check.
#include "base/spinlock.h"
#include "base/types.h"
#include "core/signal_records.h"
#include "core/task_record.h"

namespace kern {

constexpr u32 cpu_tick_nanoseconds = 10'000'000;
constexpr int cpu_clock_prof = 0, cpu_clock_virt = 1, cpu_clock_sched = 2;

struct cpu_time_sample {
    u32 user, system;
    u64 run_ns;
};

void process_cpu_time_sum(task_record* task, cpu_time_sample* out);
// Starts the running totals when they were off; the caller holds the handler-table lock.
void process_cputimer_snapshot(task_record* task, cpu_time_sample* out);
// Arms a process CPU timer of one clock (profiling or virtual) with the handler-table lock
// held: see the definition for the in/out meaning of the values.
void process_cpu_timer_set(task_record* task, int clock, u32* new_value, u32* old_value);
void cpu_limit_timer_update(task_record* task, u32 seconds);
// Fires the running task's expired CPU-time timers (called from every tick).
void cpu_timers_tick_check(task_record* task);
// The task is being reaped (handler-table lock held): its timers, and with its last thread
// its process's, keep what was left and no longer follow it.
void cpu_timers_thread_exit(task_record* task);
void cpu_timers_process_exit(task_record* task);
// Fires what a tick collected, after the handler-table lock was dropped.
void cpu_timers_fire_list(list_node* firing);

// The accounting adds to a process's running totals while they run.
inline void process_cputimer_charge(task_record* t, u32 user, u32 system, u64 run_ns) {
    process_signal_record* s = t->signal_record;
    if (!s || !__atomic_load_n(&s->cputime_running, __ATOMIC_RELAXED)) return;
    spinlock_irqsave_guard g(&s->cputime_lock);
    s->cputime_user += user;
    s->cputime_system += system;
    s->cputime_run += run_ns;
}

}  // namespace kern
