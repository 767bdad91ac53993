// CPU-time accounting: each tick is charged to the running task and to one of the CPU's ten
// buckets; with interrupt-time accounting, time in interrupts is measured in nanoseconds and
// the ticks it adds up to go to the interrupt buckets instead of the interrupted task.
#include "sched/core/cpu_time.h"
#include "irq_time/timers/cpu_timers.h"

#include "base/hw.h"
#include "base/preempt.h"
#include "core/kernel/soft_interrupt.h"
#include "core/process/task_record.h"
#include "sched/core/clock.h"
#include "sched/classes/cpu_accounting.h"
#include "sched/classes/nice.h"
#include "sched/core/run_queue.h"
#include "sched/core/tick.h"

namespace kern {

// Charges each tick to a task and a CPU bucket, by one of two routes that irq_time_enabled selects
// in cpu_time_account_tick. Without it, the preempt count at the tick picks the bucket. With it,
// irq_time_account adds up nanoseconds per CPU, account_tick_irqtime turns them into bucket ticks,
// and run_queue_clock_update takes the same nanoseconds out of the task clock. For reporting,
// task_cpu_times_scaled takes the amount from the precise run time and uses the ticks only for the
// user/system split.
KERN_PERCPU(cpu_time_counters, cpu_time_stats);
KERN_PERCPU(u64, irq_time_stamp);
u32 irq_time_enabled;

namespace {

constexpr u64 ns_per_tick = 10'000'000;

u64* bucket(int b) { return &this_cpu(cpu_time_stats).ticks[b]; }

void charge_system(task_record* t, int b, u32 ticks, u32 scaled) {
    t->system_time += ticks;
    t->system_time_scaled += scaled;
    process_cputimer_charge(t, 0, ticks, 0);
    *bucket(b) += ticks;
    cpu_accounting_ticks_add(t, b, ticks);
}

// The tick with interrupt time measured: an interrupt bucket that lags its measured time
// takes the tick first.
void account_tick_irqtime(task_record* t, int user) {
    int cpu = this_cpu_id();
    u64 hard = per_cpu(hard_irq_time_ns, cpu) / ns_per_tick;
    u64 soft = per_cpu(deferred_irq_time_ns, cpu) / ns_per_tick;
    // One call moves a bucket by at most one tick, so a larger lag is worked off over later ticks.
    // With 35 ms measured, hard is 3; a bucket at 1 takes this tick and the next, and the third is
    // charged normally.
    if (hard > *bucket(cpu_time_irq)) {
        *bucket(cpu_time_irq) += 1;
    } else if (soft > *bucket(cpu_time_softirq)) {
        *bucket(cpu_time_softirq) += 1;
    } else if (t == per_cpu(deferred_irq_thread, cpu)) {
        charge_system(t, cpu_time_softirq, 1, 1);
    } else if (user) {
        cpu_time_account_user(t, 1, 1);
    } else if (t == this_run_queue()->idle_thread) {
        cpu_time_account_idle(1);
    } else if (t->task_flags & task_flag_guest_vcpu) {
        cpu_time_account_guest(t, 1, 1);
    } else {
        charge_system(t, cpu_time_system, 1, 1);
    }
}

}  // namespace

void cpu_time_account_user(task_record* t, u32 ticks, u32 scaled) {
    t->user_time += ticks;
    t->user_time_scaled += scaled;
    process_cputimer_charge(t, ticks, 0, 0);
    int b = task_nice(t) > 0 ? cpu_time_nice : cpu_time_user;
    *bucket(b) += ticks;
    cpu_accounting_ticks_add(t, b, ticks);
}

// Guest ticks are counted twice, as user (or nice) time and as guest time, so a sum over all
// buckets must leave the guest ones out.
void cpu_time_account_guest(task_record* t, u32 ticks, u32 scaled) {
    t->user_time += ticks;
    t->user_time_scaled += scaled;
    t->guest_time += ticks;
    process_cputimer_charge(t, ticks, 0, 0);
    int b = task_nice(t) > 0 ? cpu_time_nice : cpu_time_user;
    int guest = task_nice(t) > 0 ? cpu_time_guest_nice : cpu_time_guest;
    *bucket(b) += ticks;
    *bucket(guest) += ticks;
    cpu_accounting_ticks_add(t, b, ticks);
    cpu_accounting_ticks_add(t, guest, ticks);
}

void cpu_time_account_system(task_record* t, s32 offset, u32 ticks, u32 scaled) {
    s32 count = preempt_count();
    if ((t->task_flags & task_flag_guest_vcpu) && (count & (nmi_unit | hardirq_mask | softirq_mask)) == offset) {
        cpu_time_account_guest(t, ticks, scaled);
        return;
    }
    int b = cpu_time_system;
    // offset is the caller's own interrupt level. Any other hardirq count means the tick landed
    // inside another interrupt handler.
    if ((count & hardirq_mask) != offset)
        b = cpu_time_irq;
    else if (count & softirq_unit)
        b = cpu_time_softirq;
    charge_system(t, b, ticks, scaled);
}

void cpu_time_account_idle(u32 ticks) {
    *bucket(this_run_queue()->io_wait_count > 0 ? cpu_time_iowait : cpu_time_idle) += ticks;
}

void cpu_time_account_steal(u32 ticks) { *bucket(cpu_time_steal) += ticks; }

void cpu_time_account_tick(task_record* t, int user) {
    if (irq_time_enabled) {
        account_tick_irqtime(t, user);
        return;
    }
    if (user) {
        cpu_time_account_user(t, 1, 1);
    } else if (t != this_run_queue()->idle_thread ||
               (preempt_count() & (hardirq_mask | softirq_mask)) != hardirq_unit) {
        // The idle thread also comes here when the tick hit a softirq or a nested interrupt, since
        // that time was not idle.
        cpu_time_account_system(t, hardirq_unit, 1, 1);
    } else {
        cpu_time_account_idle(1);
    }
}

void cpu_time_account_idle_ticks(u32 n) {
    if (!irq_time_enabled) {
        cpu_time_account_idle(n);
        return;
    }
    // One tick at a time, so that a lagging interrupt bucket can claim some of them.
    for (u32 i = 0; i < n; ++i) account_tick_irqtime(current_task(), 0);
}

void irq_time_account(task_record* t) {
    if (!__atomic_load_n(&irq_time_enabled, __ATOMIC_RELAXED)) return;
    u32 flags = irq_save();
    int cpu = this_cpu_id();
    u64 now = clock_cpu_ns_raw(cpu);
    // The whole interval since the last stamp goes to the context preempt_count() shows now, so
    // callers must call this before they change the count. Time outside interrupts only moves the
    // stamp.
    u64 delta = now - per_cpu(irq_time_stamp, cpu);
    per_cpu(irq_time_stamp, cpu) = now;
    u32* seq = per_cpu_ptr(&irq_time_seq, cpu);
    // An odd sequence marks an update in progress; run_queue_clock_update retries until it reads
    // both sums under one even value.
    __atomic_store_n(seq, *seq + 1, __ATOMIC_RELEASE);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    s32 count = preempt_count();
    if (count & hardirq_mask)
        per_cpu(hard_irq_time_ns, cpu) += delta;
    else if ((count & softirq_unit) && t != per_cpu(deferred_irq_thread, cpu))
        per_cpu(deferred_irq_time_ns, cpu) += delta;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(seq, *seq + 1, __ATOMIC_RELEASE);
    irq_restore(flags);
}

void irq_time_accounting_enable() {
    // Stamps come before the flag, or the first interval would reach back to an old stamp.
    for (int cpu = 0; cpu < max_cpus; ++cpu) per_cpu(irq_time_stamp, cpu) = clock_cpu_ns_raw(cpu);
    __atomic_store_n(&irq_time_enabled, 1u, __ATOMIC_RELEASE);
}

void irq_time_accounting_disable() { __atomic_store_n(&irq_time_enabled, 0u, __ATOMIC_RELEASE); }

u64 task_pending_runtime(task_record* t) {
    u32 flags;
    run_queue* rq = task_run_queue_lock(t, &flags);
    u64 ns = 0;
    if (rq->active_task == t) {
        // run_total_ns lacks the current stretch, so the clock is brought forward under the queue
        // lock before measuring it.
        run_queue_clock_update(rq);
        s64 d = s64(rq->task_clock_ns - t->fair.run_start_ns);
        ns = d > 0 ? u64(d) : 0;
    }
    task_run_queue_unlock(rq, t, flags);
    return ns;
}

u64 task_total_runtime(task_record* t) {
    u64 pending = task_pending_runtime(t);
    return __atomic_load_n(&t->fair.run_total_ns, __ATOMIC_RELAXED) + pending;
}

void task_cpu_times_scaled(task_record* t, u32* user, u32* system) {
    u32 rtime = u32(t->fair.run_total_ns / ns_per_tick);
    u32 utime = t->user_time, total = t->user_time + t->system_time;
    // With rtime 100, 30 user and 10 system ticks, u is 75. The product needs 64 bits, and a task
    // that no tick has hit counts as all user.
    u32 u = total ? u32(u64(rtime) * utime / total) : rtime;
    // Reported values never go back, whatever the split of later ticks.
    if (u > t->prev_user_time) t->prev_user_time = u;
    u32 s = rtime - t->prev_user_time;
    // s wraps when rtime is below the user value already reported; the first test keeps that out.
    if (rtime >= t->prev_user_time && s > t->prev_system_time) t->prev_system_time = s;
    *user = t->prev_user_time;
    *system = t->prev_system_time;
}

}  // namespace kern
