#pragma once
// CPU-time clocks as the process interval timers, the CPU-time limits and the tick see them:
// the running totals of a process, the cached earliest expiries and the per-tick check.
#include "base/hw.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "core/signals/signal_records.h"
#include "core/process/task_record.h"

namespace kern {

constexpr u32 cpu_tick_nanoseconds = 10'000'000;
constexpr int cpu_clock_prof = 0, cpu_clock_virt = 1, cpu_clock_sched = 2;

struct cpu_time_sample {
    u32 user, system;
    u64 run_ns;
};

// A CPU-time clock id (negative): 0 when it names the caller, a thread of the caller's
// process or a process, -22 otherwise.
int cpu_clock_check(int id);
void process_cpu_time_sum(task_record* task, cpu_time_sample* out);
// Starts the running totals when they were off; the caller holds the handler-table lock.
void process_cputimer_snapshot(task_record* task, cpu_time_sample* out);
// Arms a process CPU timer of one clock (profiling or virtual) with the handler-table lock
// held: see the definition for the in/out meaning of the values.
void process_cpu_timer_set(task_record* task, int clock, u32* new_value, u32* old_value);
void cpu_limit_timer_update(task_record* task, u32 seconds);
// What a tick does once its fast test found something due: collects, fires and re-caches.
void cpu_timers_tick_expire(task_record* task);

namespace cpu_timers_detail {
inline bool reached(u64 cache, u64 sample) { return cache && sample >= cache; }
}  // namespace cpu_timers_detail

// Fires the running task's expired CPU-time timers (called from every tick, interrupts off).
// The fast test is inline, as nearly every tick ends there: the task's cached earliest expiries
// against its samples, and, while the process totals run, the process's against a copy of the
// totals taken under their lock.
inline void cpu_timers_tick_check(task_record* t) {
    using cpu_timers_detail::reached;
    if (irqs_enabled()) __builtin_trap();
    process_signal_record* s = t->signal_record;
    if (!s) return;
    u32 user = t->user_time;
    u64 prof = u64(user) + t->system_time;
    bool due = reached(t->cpu_timer_expiry_virt, user) | reached(t->cpu_timer_expiry_prof, prof) |
               reached(t->cpu_timer_expiry_sched, t->fair.run_total_ns);
    if (!due) {
        if (!__atomic_load_n(&s->cputime_running, __ATOMIC_ACQUIRE)) return;
        // Interrupts are off: the bare lock is enough, the preemption count need not move.
        spinlock_raw_acquire(&s->cputime_lock);
        cpu_time_sample totals = {s->cputime_user, s->cputime_system, s->cputime_run};
        spinlock_raw_release(&s->cputime_lock);
        if (!(reached(s->expiry_cache_user, totals.user) | reached(s->expiry_cache_prof, u64(totals.user) + totals.system) |
              reached(s->expiry_cache_run, totals.run_ns)))
            return;
    }
    cpu_timers_tick_expire(t);
}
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
