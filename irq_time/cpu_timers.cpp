// CPU-time timers of processes: the running totals the accounting feeds, the cached
// earliest expiries the tick tests first, the profiling and virtual interval timers and the
// CPU-time and real-time limits.
#include "irq_time/cpu_timers.h"

#include "base/hw.h"
#include "base/log.h"
#include "core/resource_limits.h"
#include "core/signal.h"
#include "core/task_list.h"
#include "sched/rcu.h"

namespace kern {

namespace {

constexpr u32 unlimited = resource_unlimited;

bool reached(u64 cache, u64 sample) { return cache && sample >= cache; }

void lower(u32* cache, u32 v) {
    if (v && (!*cache || v < *cache)) *cache = v;
}

// An interval timer of the process against its sample: signals and re-arms or disarms it.
void cpu_itimer_check(task_record* t, cpu_interval_timer* it, u32* cache, u32 sample, int sig) {
    if (!it->expiry) return;
    if (sample >= it->expiry) {
        if (it->interval) {
            it->expiry += it->interval;
            it->error += it->interval_error;
            // The tick rounding lost time on every period: take one tick back once it adds up.
            if (it->error >= cpu_tick_nanoseconds) {
                it->expiry -= 1;
                it->error -= cpu_tick_nanoseconds;
            }
        } else {
            it->expiry = 0;
        }
        signal_send_core(sig, signal_info_private, t, true);
    }
    if (it->expiry) lower(cache, it->expiry);
}

}  // namespace

void process_cpu_time_sum(task_record* task, cpu_time_sample* out) {
    process_signal_record* s = task->signal_record;
    out->user = s->user_time;
    out->system = s->system_time;
    out->run_ns = s->run_time_ns;
    rcu_reader_enter();
    task_record* t = task;
    do {
        out->user += t->user_time;
        out->system += t->system_time;
        out->run_ns += t->fair.run_total_ns;
        t = thread_group_next(t);
    } while (t != task);
    rcu_reader_exit();
}

void process_cputimer_snapshot(task_record* task, cpu_time_sample* out) {
    process_signal_record* s = task->signal_record;
    if (!__atomic_load_n(&s->cputime_running, __ATOMIC_ACQUIRE)) {
        cpu_time_sample sum;
        process_cpu_time_sum(task, &sum);
        spinlock_irqsave_guard g(&s->cputime_lock);
        // Totals never go backwards.
        if (sum.user > s->cputime_user) s->cputime_user = sum.user;
        if (sum.system > s->cputime_system) s->cputime_system = sum.system;
        if (sum.run_ns > s->cputime_run) s->cputime_run = sum.run_ns;
        __atomic_store_n(&s->cputime_running, 1u, __ATOMIC_RELEASE);
    }
    spinlock_irqsave_guard g(&s->cputime_lock);
    *out = {s->cputime_user, s->cputime_system, s->cputime_run};
}

// new_value: in, relative (with old_value) or absolute (without); out, the absolute expiry.
// old_value: in, the old absolute expiry; out, what was left of it (1 tick when it passed).
void process_cpu_timer_set(task_record* task, int clock, u32* new_value, u32* old_value) {
    if (clock != cpu_clock_prof && clock != cpu_clock_virt) __builtin_trap();
    process_signal_record* s = task->signal_record;
    cpu_time_sample now;
    process_cputimer_snapshot(task, &now);
    u32 sample = clock == cpu_clock_prof ? now.user + now.system : now.user;
    if (old_value) {
        if (*old_value) *old_value = *old_value > sample ? *old_value - sample : 1;
        if (!*new_value) return;
        *new_value += sample;
    }
    lower(clock == cpu_clock_prof ? &s->expiry_cache_prof : &s->expiry_cache_user, *new_value);
}

void cpu_limit_timer_update(task_record* task, u32 seconds) {
    u32 f;
    signal_handler_table* h = task_handler_table_lock(task, &f);
    if (!h) return;
    u32 v = seconds * 100;
    process_cpu_timer_set(task, cpu_clock_prof, &v, nullptr);
    task_handler_table_unlock(h, f);
}

void cpu_timers_tick_check(task_record* t) {
    if (irqs_enabled()) __builtin_trap();
    process_signal_record* s = t->signal_record;
    if (!s) return;
    // Fast test: the cached earliest expiries, the process's only while its totals run.
    u32 user = t->user_time, prof = t->user_time + t->system_time;
    bool due = reached(t->cpu_timer_expiry_virt, user) || reached(t->cpu_timer_expiry_prof, prof) ||
               reached(t->cpu_timer_expiry_sched, t->fair.run_total_ns);
    bool running = __atomic_load_n(&s->cputime_running, __ATOMIC_ACQUIRE);
    cpu_time_sample totals{};
    if (!due && running) {
        spinlock_acquire(&s->cputime_lock);
        totals = {s->cputime_user, s->cputime_system, s->cputime_run};
        spinlock_release(&s->cputime_lock);
        due = reached(s->expiry_cache_user, totals.user) || reached(s->expiry_cache_prof, totals.user + totals.system) ||
              reached(s->expiry_cache_run, totals.run_ns);
    }
    if (!due) return;
    u32 f;
    signal_handler_table* h = task_handler_table_lock(t, &f);
    if (!h) return;
    // No per-thread timer list holds a timer: the thread cache entries only asked for the
    // real-time limit check below.
    t->cpu_timer_expiry_prof = t->cpu_timer_expiry_virt = 0;
    t->cpu_timer_expiry_sched = 0;
    resource_limit_pair& rt = s->limits[resource_limit_rt_time];
    if (rt.current != unlimited) {
        u64 count = t->rt.watchdog_ticks;
        if (rt.maximum != unlimited && count > (u64(rt.maximum) + 9999) / 10000) {
            signal_send_core(sig_kill, signal_info_private, t, true);
        } else if (count > (u64(rt.current) + 9999) / 10000) {
            if (rt.current < rt.maximum) rt.current += 1000000;
            log_printf(KERN_INFO "%s[%d]: real-time task over its CPU-time limit\n", t->command_name, t->id_number);
            signal_send_core(sig_xcpu, signal_info_private, t, true);
        }
    }
    if (__atomic_load_n(&s->cputime_running, __ATOMIC_ACQUIRE)) {
        process_cputimer_snapshot(t, &totals);
        u32 p = totals.user + totals.system;
        u32 prof_cache = 0, virt_cache = 0;
        cpu_itimer_check(t, &s->cpu_timers[0], &prof_cache, p, sig_prof);
        cpu_itimer_check(t, &s->cpu_timers[1], &virt_cache, totals.user, sig_vtalrm);
        resource_limit_pair& cpu = s->limits[resource_limit_cpu];
        if (cpu.current != unlimited) {
            u32 seconds = p / 100;
            if (cpu.maximum != unlimited && seconds >= cpu.maximum) {
                signal_send_core(sig_kill, signal_info_private, t, true);
            } else if (seconds >= cpu.current) {
                signal_send_core(sig_xcpu, signal_info_private, t, true);
                if (cpu.current < cpu.maximum) cpu.current++;
            }
            lower(&prof_cache, cpu.current * 100);
        }
        s->expiry_cache_prof = prof_cache;
        s->expiry_cache_user = virt_cache;
        s->expiry_cache_run = 0;
        if (!prof_cache && !virt_cache) {
            spinlock_acquire(&s->cputime_lock);
            __atomic_store_n(&s->cputime_running, 0u, __ATOMIC_RELEASE);
            spinlock_release(&s->cputime_lock);
        }
    }
    task_handler_table_unlock(h, f);
}

}  // namespace kern
