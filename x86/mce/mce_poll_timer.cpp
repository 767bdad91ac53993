// The per-CPU poll timer: corrected errors are found by reading the banks now and then. The
// interval halves while polls find new events and doubles back to the check interval when
// they stop.
#include "core/log/warn.h"
#include "irq_time/time/tick.h"
#include "sched/core/run_queue.h"
#include "x86/mce/mce.h"
#include "x86/mce/mce_log.h"

namespace kern {

KERN_PERCPU(wheel_timer, mce_poll_timer);
KERN_PERCPU(u32, mce_poll_interval);

namespace {

u32 ticks_now() { return u32(tick_count_read()); }

void arm_here(wheel_timer* t, u32 delay) {
    t->expiry = tick_round_to_second_here(ticks_now() + delay);
    timer_add_on_cpu(t, this_cpu_id());
}

}  // namespace

void mce_poll_timer_fn(u32 cpu) {
    if (KERN_WARN_IF_FMT(int(cpu) != this_cpu_id(), "machine check poll timer of CPU %u ran on CPU %d\n", cpu,
                         this_cpu_id()))
        return;
    if (mce_available) mce_poll_banks_run(mce_poll_timestamp, this_cpu(mce_polled_banks));
    u32& iv = this_cpu(mce_poll_interval);
    u32 cap = mce_check_interval_s * 100;  // whole seconds
    if (!cap) cap = 1;
    if (mce_notify())
        iv = iv / 2 > 1 ? iv / 2 : 1;
    else
        iv = iv * 2 < cap ? iv * 2 : cap;
    wheel_timer* t = &this_cpu(mce_poll_timer);
    t->expiry = ticks_now() + iv;
    timer_add_on_cpu(t, this_cpu_id());
}

void mce_poll_timer_start() {
    wheel_timer* t = &this_cpu(mce_poll_timer);
    if (timer_pending(t)) timer_cancel(t);
    wheel_timer_init_deferrable_with_callback(t, mce_poll_timer_fn, u32(this_cpu_id()));
    if (mce_ignore_corrected) return;
    u32 iv = mce_check_interval_s * 100;
    this_cpu(mce_poll_interval) = iv;
    if (!iv) return;
    arm_here(t, iv);
}

void mce_poll_timers_stop_all() {
    for (int c = 0; c < max_cpus; c++)
        if (cpu_is_online(c)) timer_cancel_sync(&per_cpu(mce_poll_timer, c));
}

}  // namespace kern
