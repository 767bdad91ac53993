// Tickless idle: an idle CPU stops its emulated tick and sleeps until its next timer; on
// interrupts and at idle exit it catches the tick count up and restarts the tick.
#include "base/hw.h"
#include "base/log.h"
#include "base/preempt.h"
#include "core/log/kernel_log.h"
#include "core/kernel/soft_interrupt.h"
#include "irq_time/time/clock_event.h"
#include "irq_time/time/tick.h"
#include "irq_time/time/tick_layer.h"
#include "irq_time/time/tick_periodic.h"
#include "irq_time/time/timekeeping.h"
#include "irq_time/timers/wheel_timer.h"
#include "sched/core/clock.h"
#include "sched/core/cpu_time.h"
#include "sched/rcu/rcu.h"
#include "sched/core/run_queue.h"
#include "sched/balance/tickless_balance.h"
#include "services/lockup_detector.h"

namespace kern {

// Each idle stretch is timed and, when nothing needs the tick soon, the tick gives way to at most
// one wake-up. Three per-CPU flags differ in span: in_idle lasts from entry to exit, tick_stopped
// survives the interrupts in between, and idle_active covers one stretch. Interrupt entry closes a
// stretch and catches up the tick count, interrupt exit decides anew, and idle exit charges the
// skipped ticks before restarting the tick.
u32 tickless_enabled = 1;

namespace {

u32 softirq_report_count;
bool enter_warned, exit_warned;
constexpr u32 far_ticks = 0x3fffffff;

// The time since idle entry goes to the I/O-wait total while tasks here wait for I/O.
void stats_update(tick_idle_state* ts, int cpu, s64 now) {
    if (!ts->idle_active) return;
    s64 d = now - ts->idle_entry_time;
    // The whole stretch goes to one total, picked by whether a task waits at this moment, not by
    // how the time was split.
    if (io_wait_task_count_on_cpu(cpu))
        ts->iowait_time += d;
    else
        ts->idle_time += d;
    ts->idle_entry_time = now;
}

void stats_stop(tick_idle_state* ts, int cpu, s64 now) {
    if (!ts->idle_active) return;
    stats_update(ts, cpu, now);
    ts->idle_active = 0;
    clock_idle_wake_note();
}

// Starts the emulation timer at the first period boundary after now, from `from`.
void tick_restart(tick_idle_state* ts, s64 from) {
    precise_timer* t = &ts->emulation_timer;
    precise_timer_cancel(t);
    // Starting from the old expiry keeps the tick on its former grid: with a 10 ms period, an old
    // expiry of 100 ms and now at 137 ms, the next tick is at 140 ms.
    t->expiry_ns = t->soft_expiry_ns = from;
    if (ts->tickless_mode == tickless_lowres) {
        tickless_lowres_reprogram(ts, mono_time_ns());
        return;
    }
    for (;;) {
        s64 now = mono_time_ns();
        precise_timer_forward(t, now, tick_period);
        precise_timer_start(t, t->expiry_ns, precise_mode_abs | precise_mode_pinned);
        if (precise_timer_queued(t)) return;
        tickless_tick_count_update(mono_time_ns());
    }
}

void stop_tick(tick_idle_state* ts, int cpu) {
    s64 now = mono_time_ns();
    ts->idle_active = 1;
    ts->idle_entry_time = now;
    clock_idle_sleep_note();
    if (!cpu_is_online(cpu) && tick_owner_cpu == cpu) tick_owner_cpu = -1;
    // The stretch was opened above these returns, so idle time is counted even when the tick keeps
    // running.
    if (ts->tickless_mode == tickless_inactive || !tickless_enabled || need_resched()) return;
    bool lowres = ts->tickless_mode == tickless_lowres;
    clock_event_unit* dev = tick_device_of(cpu)->device;
    if (deferred_pending() && cpu_is_online(cpu)) {
        if (softirq_report_count < 10) {
            softirq_report_count++;
            log_printf(KERN_INFO "tickless idle: soft interrupts pending: %#x\n", deferred_pending());
        }
        return;
    }
    ts->idle_calls++;
    s64 last_update;
    u32 last;
    u64 max;
    // The three values must come from one tick update: next is measured against last, and the
    // expiry is built on last_update. A mixed set could shift the wake-up by whole ticks.
    for (;;) {
        u32 s = tick_seq_read_begin();
        last_update = last_tick_update;
        last = u32(tick_count);
        max = tk_max_idle_ns();
        if (!tick_seq_read_retry(s)) break;
    }
    constexpr u64 forever = ~0ull;
    // Callbacks waiting here need this CPU's tick to see their grace period through.
    u32 next = rcu_callbacks_pending_here(cpu) || log_cpu_needs_tick(cpu) ? last + 1 : wheel_next_expiry(last);
    // The signed difference survives the wrap of the low word: last 0xffffffff and next 4 give 5
    // ticks, not a timer long past.
    s32 delta = s32(next - last);
    // With the tick running and work due in one tick, stopping gains nothing. Once stopped, even a
    // delta of 1 must be programmed below.
    if (!ts->tick_stopped && delta == 1) goto out;
    if (delta <= 0) {
        deferred_raise_and_wake(deferred_vec_timer);
        goto out;
    }
    // Only the last owner keeps the clock source's limit; the others may sleep for ever.
    if (tick_owner_cpu == cpu) {
        // Ownership is dropped but the flag remembers it. On a later pass with still no owner, the
        // flag keeps the clock source's limit on this CPU's sleep; once another CPU owns the tick,
        // the flag is cleared and the limit lifted.
        tick_owner_cpu = -1;
        ts->had_tick_ownership = 1;
    } else if (tick_owner_cpu != -1) {
        max = forever;
        ts->had_tick_ownership = 0;
    } else if (!ts->had_tick_ownership) {
        max = forever;
    }
    if (u32(delta) < far_ticks) {
        u64 span = u64(tick_period) * u32(delta);
        if (span < max) max = span;
    }
    {
        s64 expiry = max == forever ? precise_no_event : last_update + s64(max);
        precise_timer* t = &ts->emulation_timer;
        if (ts->tick_stopped && !lowres && expiry == t->expiry_ns && precise_timer_queued(t)) goto out;
        if (ts->tick_stopped && lowres && dev && expiry == dev->next_event) goto out;
        if (!ts->tick_stopped) {
            tickless_balance_join(1);
            load_idle_enter_fold();
            // Saved on the first stop only, before the timer is reused for the sleep below; idle
            // exit restarts the tick from this value.
            ts->idle_tick = t->expiry_ns;
            ts->tick_stopped = 1;
            ts->idle_ticks_stamp = last;
        }
        ts->idle_sleeps++;
        ts->idle_expiry = expiry;
        if (expiry == precise_no_event) {
            // Low resolution: the device keeps its next tick, whose handler decides again.
            if (!lowres) precise_timer_cancel(t);
        } else if (lowres) {
            if (tick_device_program(expiry, 0)) {
                tickless_tick_count_update(mono_time_ns());
                deferred_raise_and_wake(deferred_vec_timer);
            }
        } else {
            precise_timer_start(t, expiry, precise_mode_abs | precise_mode_pinned);
            // A timer that did not stay queued will not wake the CPU, so the count is caught up
            // and the timer soft interrupt raised at once.
            if (!precise_timer_queued(t)) {
                tickless_tick_count_update(mono_time_ns());
                deferred_raise_and_wake(deferred_vec_timer);
            }
        }
    }
out:
    ts->last_ticks = last;
    ts->next_ticks = next;
    ts->sleep_length = dev ? dev->next_event - now : 0;
}


}  // namespace

void tickless_idle_enter() {
    if (!irqs_enabled() && !enter_warned) {
        enter_warned = true;
        log_printf(KERN_WARNING "tickless idle entered with interrupts off\n");
    }
    irq_disable();
    tickless_cpu_mark_idle();
    tick_idle_state* ts = this_cpu_ptr(&tick_idle_states);
    ts->in_idle = 1;
    stop_tick(ts, this_cpu_id());
    irq_enable();
}

void tickless_irq_exit() {
    tick_idle_state* ts = this_cpu_ptr(&tick_idle_states);
    if (!ts->in_idle) return;
    irq_guard g;
    stop_tick(ts, this_cpu_id());
}

void tickless_idle_exit() {
    irq_disable();
    tick_idle_state* ts = this_cpu_ptr(&tick_idle_states);
    if (!ts->in_idle && !exit_warned) {
        exit_warned = true;
        log_printf(KERN_WARNING "tickless idle left without entering\n");
    }
    ts->in_idle = 0;
    s64 now = mono_time_ns();
    int cpu = this_cpu_id();
    stats_stop(ts, cpu, now);
    if (ts->tick_stopped) {
        tickless_balance_join(0);
        tickless_tick_count_update(now);
        // The ticks skipped while stopped were idle time.
        u32 ticks = u32(tick_count) - ts->idle_ticks_stamp;
        // The unsigned difference holds across the low word's wrap: stamp 0xfffffffe and count 3
        // give 5 ticks. Zero, and values from 0x7fffffff up, which include negative differences,
        // are not charged.
        if (ticks >= 1 && ticks <= 0x7ffffffe) cpu_time_account_idle_ticks(ticks);
        load_idle_exit_adjust();
        soft_lockup_touch();
        ts->tick_stopped = 0;
        ts->idle_exit_time = now;
        tick_restart(ts, ts->idle_tick);
    }
    irq_enable();
}

void tickless_irq_enter(int cpu) {
    broadcast_oneshot_check(cpu);
    tick_idle_state* ts = &per_cpu(tick_idle_states, cpu);
    if (!ts->idle_active && !ts->tick_stopped) return;
    s64 now = mono_time_ns();
    stats_stop(ts, cpu, now);
    if (ts->tick_stopped) {
        ts->idle_wake_time = now;
        irq_guard g;
        // The tick stays stopped here; only the count is brought up, so that the interrupt's
        // handlers do not work with the value from before the sleep.
        tickless_tick_count_update(now);
        load_idle_exit_adjust();
        soft_lockup_touch();
    }
}

namespace {

// With out given the totals are brought up to date; without, the running period is added to
// the total it will go to.
s64 idle_total_us(int cpu, u64* last_update, bool iowait) {
    if (!tickless_enabled) return -1;
    tick_idle_state* ts = &per_cpu(tick_idle_states, cpu);
    s64 now = mono_time_ns();
    if (last_update) {
        stats_update(ts, cpu, now);
        *last_update = u64(now / 1000);
        return (iowait ? ts->iowait_time : ts->idle_time) / 1000;
    }
    s64 total = iowait ? ts->iowait_time : ts->idle_time;
    // The running stretch is added without changing the state, and only to the matching total: 4
    // ms into a stretch with no I/O waiter, idle time reads 4000 us more and I/O-wait time is
    // unchanged.
    if (ts->idle_active && (io_wait_task_count_on_cpu(cpu) != 0) == iowait) total += now - ts->idle_entry_time;
    return total / 1000;
}

}  // namespace

s64 idle_time_of_cpu_us(int cpu, u64* last_update) { return idle_total_us(cpu, last_update, false); }
s64 iowait_time_of_cpu_us(int cpu, u64* last_update) { return idle_total_us(cpu, last_update, true); }

s64 tick_sleep_length() { return this_cpu(tick_idle_states).sleep_length; }
tick_idle_state* tick_idle_state_of(int cpu) { return &per_cpu(tick_idle_states, cpu); }

}  // namespace kern
