// The load averages: every 5 s (plus a tick) each CPU folds the change of its active count
// into load_active_total, and 10 ticks later the time-keeping CPU decays the three averages
// toward it. CPUs that sleep without ticks fold their change into one of two accumulators,
// chosen by the window it belongs to.
#include "base/lib/bitmap.h"
#include "irq_time/time/tick.h"
#include "sched/core/cpu_time.h"
#include "sched/classes/rt.h"
#include "sched/core/run_queue.h"
#include "sched/core/tick.h"

namespace kern {

u32 load_averages[3];
u32 load_update_due = u32(tick_count_start) + load_window_ticks;
u32 load_window_index;
s32 load_idle_fold[2];

namespace {

constexpr u32 update_delay_ticks = 10;   // every CPU has sampled by then

// The low word alone, read in one load: the update runs inside the tick count's write section,
// where a sequenced read of the whole count would wait for itself.
u32 now_ticks() { return __atomic_load_n(reinterpret_cast<volatile u32*>(const_cast<u64*>(&tick_count)), __ATOMIC_RELAXED); }

u32 active_fixed() {
    s32 n = __atomic_load_n(&load_active_total, __ATOMIC_RELAXED);
    return n > 0 ? u32(n) * load_fixed_one : 0;
}

}  // namespace

// Rounding toward the active count: with plain rounding to nearest a steady load stops short
// of its value (3 settles at 6138), because the last step is below half a unit.
u32 load_average_step(u32 average, u32 decay, u32 active) {
    u32 round = active >= average ? load_fixed_one - 1 : 0;
    return (average * decay + active * (load_fixed_one - decay) + round) >> 11;
}

u32 load_decay_power(u32 x, u32 n) {
    u32 r = load_fixed_one;
    while (n) {
        if (n & 1) r = (r * x + load_fixed_one / 2) >> 11;
        n >>= 1;
        if (n) x = (x * x + load_fixed_one / 2) >> 11;
    }
    return r;
}

u32 load_average_steps(u32 average, u32 decay, u32 active, u32 n) {
    return load_average_step(average, load_decay_power(decay, n), active);
}

void load_idle_enter_fold() {
    run_queue* rq = this_run_queue();
    u32 active = rq->runnable_count + u32(rq->uninterruptible_count);
    if (active == rq->load_sample_active) return;
    s32 delta = s32(active - rq->load_sample_active);
    rq->load_sample_active = active;
    u32 i = __atomic_load_n(&load_window_index, __ATOMIC_ACQUIRE);
    if (s32(now_ticks() - load_update_due) >= 0) i++;   // the window is over: the next one's
    __atomic_fetch_add(&load_idle_fold[i & 1], delta, __ATOMIC_SEQ_CST);
}

void load_idle_exit_adjust() {
    run_queue* rq = this_run_queue();
    u32 now = now_ticks();
    if (s32(now - rq->load_sample_due) < 0) return;
    rq->load_sample_due = load_update_due;
    if (s32(now - (load_update_due + update_delay_ticks)) < 0) rq->load_sample_due += load_window_ticks;
}

void load_share_adopt(int dead) {
    // The dead CPU's last sample leaves the total; the tasks it counted asleep uninterruptibly
    // are this CPU's to count from its next sample on.
    u32 flags = irq_save();
    run_queue* from = cpu_run_queue(dead);
    run_queue* to = this_run_queue();
    if (from != to) {
        run_queue_double_lock(from, to);
        __atomic_fetch_sub(&load_active_total, s32(from->load_sample_active), __ATOMIC_SEQ_CST);
        from->load_sample_active = 0;
        to->uninterruptible_count += from->uninterruptible_count;
        from->uninterruptible_count = 0;
        run_queue_double_unlock(from, to);
    }
    irq_restore(flags);
}

void load_averages_update(u32) {
    u32 now = now_ticks();
    if (s32(now - (load_update_due + update_delay_ticks)) < 0) return;
    s32 fold = __atomic_exchange_n(&load_idle_fold[load_window_index & 1], 0, __ATOMIC_SEQ_CST);
    if (fold) __atomic_fetch_add(&load_active_total, fold, __ATOMIC_SEQ_CST);
    u32 active = active_fixed();
    for (int i = 0; i < 3; ++i) load_averages[i] = load_average_step(load_averages[i], load_decay[i], active);
    u32 old_due = load_update_due;
    load_update_due += load_window_ticks;
    if (s32(now - (old_due + load_window_ticks + update_delay_ticks)) >= 0) {
        u32 n = u32(s32(now - update_delay_ticks - load_update_due) / s32(load_window_ticks)) + 1;
        active = active_fixed();
        for (int i = 0; i < 3; ++i)
            load_averages[i] = load_average_steps(load_averages[i], load_decay[i], active, n);
        load_update_due += n * load_window_ticks;
    }
    __atomic_fetch_add(&load_window_index, 1u, __ATOMIC_RELEASE);
}

void load_averages_get(u32* values, u32 offset, int shift) {
    for (int i = 0; i < 3; ++i) values[i] = (__atomic_load_n(&load_averages[i], __ATOMIC_RELAXED) + offset) << shift;
}

u32 runnable_task_count() {
    u32 n = 0;
    for (int cpu = 0; cpu < max_cpus; ++cpu)
        if (cpu_is_online(cpu)) n += __atomic_load_n(&cpu_run_queue(cpu)->runnable_count, __ATOMIC_RELAXED);
    return n;
}

u32 uninterruptible_task_total() {
    s32 n = 0;
    for (int cpu = 0; cpu < max_cpus; ++cpu) n += __atomic_load_n(&cpu_run_queue(cpu)->uninterruptible_count, __ATOMIC_RELAXED);
    return n < 0 ? 0 : u32(n);   // counts move between CPUs: one may be negative
}

u64 context_switch_total() {
    u64 n = 0;
    for (int cpu = 0; cpu < max_cpus; ++cpu) n += __atomic_load_n(&cpu_run_queue(cpu)->switch_count, __ATOMIC_RELAXED);
    return n;
}

u32 io_wait_task_count_on_cpu(int cpu) {
    s32 n = __atomic_load_n(&cpu_run_queue(cpu)->io_wait_count, __ATOMIC_RELAXED);
    return n < 0 ? 0 : u32(n);
}

u32 io_wait_task_total() {
    u32 n = 0;
    for (int cpu = 0; cpu < max_cpus; ++cpu) n += io_wait_task_count_on_cpu(cpu);
    return n;
}

}  // namespace kern
