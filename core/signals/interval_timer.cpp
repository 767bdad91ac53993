// The three interval timers of a process: the real one on a precise timer of the monotonic
// clock (SIGALRM), the virtual and profiling ones on the process CPU-time totals (SIGVTALRM,
// SIGPROF). The handler-table lock guards both kinds.
#include "core/signals/interval_timer.h"
#include "irq_time/timers/timer_events.h"

#include "base/lib/string.h"
#include "base/log.h"
#include "base/user_copy.h"
#include "core/process/process_id.h"
#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "core/process/task_record.h"
#include "core/process/time_convert.h"
#include "irq_time/timers/cpu_timers.h"
#include "irq_time/timers/precise_timer.h"
#include "irq_time/time/timekeeping.h"
#include "sched/rcu/rcu.h"

namespace kern {

namespace {

constexpr s64 ns_per_us = 1000, ns_per_s = 1'000'000'000;

// The unsigned comparison refuses negative microseconds as well as those of a full second or more.
bool value_ok(const time_val& t) { return t.seconds >= 0 && u32(t.microseconds) <= 999999u; }
s64 to_ns(const time_val& t) { return s64(t.seconds) * ns_per_s + s64(t.microseconds) * ns_per_us; }

// Ticks rounded up, and how many nanoseconds the rounding added (0 when it added nothing).
u32 to_ticks(const time_val& t, u32* error) {
    // Adding one nanosecond less than a tick before dividing rounds up: two and a half ticks
    // become 3 with an error of half a tick, and an exact multiple keeps error 0. A capped value
    // lies below the request, so its error is 0 too.
    u64 ns = u64(to_ns(t));
    u64 ticks = (ns + cpu_tick_nanoseconds - 1) / cpu_tick_nanoseconds;
    if (ticks > 0x7fffffff) ticks = 0x7fffffff;
    u64 rounded = ticks * cpu_tick_nanoseconds;
    *error = rounded > ns ? u32(rounded - ns) : 0;
    return u32(ticks);
}

time_val ticks_value(u32 ticks) { return ticks_to_timeval(ticks); }


}  // namespace

void interval_timer_real_init(process_signal_record* sig) {
    precise_timer_init(&sig->real_timer, clock_id_monotonic, precise_mode_rel);
    sig->real_timer.routine = interval_timer_real_expired;
}

// Sends SIGALRM to the process that owns the timer. The timer is a member of the process signal
// record, which is how the record is found from it. Each expiry is a single shot;
// interval_timer_real_rearm starts the next period.
int interval_timer_real_expired(precise_timer* timer) {
    process_signal_record* sig = container_of(timer, process_signal_record, real_timer);
    // The real timer has no sample of its own: now is 0.
    tracepoint_fire(tracepoint_interval_timer_expire, s32(itimer_real), sig->leader_id ? sig->leader_id->numbers[0].number : 0,
                    0u);
    // The reader section keeps the task found through the id from being freed before the signal is
    // sent.
    rcu_reader_enter();
    if (task_record* t = sig->leader_id ? id_record_first_task(sig->leader_id, id_link_task) : nullptr)
        signal_send_info(sig_alrm, signal_info_private, t, true);
    rcu_reader_exit();
    return precise_done;   // re-armed when SIGALRM is taken
}

time_val interval_timer_real_left(precise_timer* timer) {
    if (!precise_timer_queued(timer)) return {0, 0};
    s64 left = precise_timer_remaining(timer);
    // A running timer never reads as disarmed.
    if (left <= 0) return {0, 1};
    return nanoseconds_to_timeval(left);
}

void interval_timer_real_rearm(process_signal_record* sig) {
    // An interval of 0 marks a one-shot timer, and a queued timer has already been started again
    // by someone else.
    if (precise_timer_queued(&sig->real_timer) || !sig->real_interval_ns) return;
    // The next expiry is counted on from the old one and started as an absolute time, so a delay
    // in taking the signal does not shift the later periods.
    precise_timer_forward(&sig->real_timer, mono_time_ns(), s64(sig->real_interval_ns));
    precise_timer_start(&sig->real_timer, sig->real_timer.expiry_ns, precise_mode_abs);
}

void interval_timers_exit(process_signal_record* sig) {
    // Cleared before the cancel, so that interval_timer_real_rearm finds no interval and leaves
    // the timer alone.
    sig->real_interval_ns = 0;
    // Nothing can start it again now; only a queued or running timer needs the cancel.
    if (__atomic_load_n(&sig->real_timer.state, __ATOMIC_ACQUIRE)) precise_timer_cancel(&sig->real_timer);
}

void interval_timer_cpu_read(task_record* t, int clock, interval_timer_value* out) {
    process_signal_record* s = t->signal_record;
    u32 f;
    signal_handler_table* h = task_handler_table_lock(t, &f);
    cpu_interval_timer& it = s->cpu_timers[clock];
    u32 expiry = it.expiry, interval = it.interval;
    u32 left = 0;
    if (expiry && h) {
        cpu_time_sample now;
        process_cputimer_snapshot(t, &now);
        // The profiling timer runs on user and system time together, the virtual one on user time
        // alone.
        u32 sample = clock == cpu_clock_prof ? now.user + now.system : now.user;
        // The expiry is a point on the process's CPU total, not a span. With expiry 120 and sample
        // 100, 20 ticks are left; with sample 125 the timer is overdue and reads 1, because 0
        // would mean disarmed.
        left = expiry > sample ? expiry - sample : 1;
    }
    if (h) task_handler_table_unlock(h, f);
    out->value = ticks_value(left);
    out->interval = ticks_value(interval);
}

void interval_timer_cpu_arm(task_record* t, int clock, const interval_timer_value* value, interval_timer_value* old) {
    process_signal_record* s = t->signal_record;
    u32 error, interval_error;
    u32 nval = to_ticks(value->value, &error);
    u32 ival = to_ticks(value->interval, &interval_error);
    u32 f;
    signal_handler_table* h = task_handler_table_lock(t, &f);
    // Without a handler table nothing is armed, and old keeps what the caller put there.
    if (!h) return;
    cpu_interval_timer& it = s->cpu_timers[clock];
    u32 oval = it.expiry, ointerval = it.interval;
    // Skipped when the timer was off and stays off. Both values go by address: nval is stored
    // below as the expiry, and oval is what old reports.
    if (oval || nval) {
        // A request of 3 ticks is armed as 4, so it cannot fire early; 0 stays 0 and disarms.
        if (nval) nval += 1;   // the tick that is running now does not count
        process_cpu_timer_set(t, clock, &nval, &oval);
    }
    it.expiry = nval;
    it.interval = ival;
    tracepoint_fire(tracepoint_interval_timer_state, s32(clock == cpu_clock_prof ? itimer_prof : itimer_virtual), nval,
                    s32(value->value.seconds), s32(value->value.microseconds), s32(value->interval.seconds),
                    s32(value->interval.microseconds));
    it.error = error;
    it.interval_error = interval_error;
    task_handler_table_unlock(h, f);
    if (old) {
        old->value = ticks_value(oval);
        old->interval = ticks_value(ointerval);
    }
}

int interval_timer_read(int which, interval_timer_value* out) {
    task_record* t = current_task();
    process_signal_record* s = t->signal_record;
    switch (which) {
    case itimer_real: {
        u32 f;
        signal_handler_table* h = task_handler_table_lock(t, &f);
        out->value = interval_timer_real_left(&s->real_timer);
        out->interval = nanoseconds_to_timeval(s64(s->real_interval_ns));
        if (h) task_handler_table_unlock(h, f);
        return 0;
    }
    case itimer_virtual: interval_timer_cpu_read(t, cpu_clock_virt, out); return 0;
    case itimer_prof: interval_timer_cpu_read(t, cpu_clock_prof, out); return 0;
    default: return -einval;
    }
}

int interval_timer_write(int which, const interval_timer_value* value, interval_timer_value* old) {
    if (!value_ok(value->value) || !value_ok(value->interval)) return -einval;
    task_record* t = current_task();
    process_signal_record* s = t->signal_record;
    switch (which) {
    case itimer_real:
        // Repeats until the timer is cancelled with the lock held. Each round reads the old value
        // afresh, since an expiry may have run in between.
        for (;;) {
            u32 f;
            signal_handler_table* h = task_handler_table_lock(t, &f);
            if (!h) return -esrch;
            // Read before the cancel, as a timer that is no longer queued reads as 0.
            if (old) {
                old->value = interval_timer_real_left(&s->real_timer);
                old->interval = nanoseconds_to_timeval(s64(s->real_interval_ns));
            }
            if (precise_timer_try_cancel(&s->real_timer) < 0) {
                // Its expiry runs now and needs the lock we hold.
                task_handler_table_unlock(h, f);
                continue;
            }
            s64 ns = to_ns(value->value);
            tracepoint_fire(tracepoint_interval_timer_state, s32(itimer_real), u32(ns), s32(value->value.seconds),
                            s32(value->value.microseconds), s32(value->interval.seconds),
                            s32(value->interval.microseconds));
            // A zero value disarms the timer and drops the interval too, even if the caller gave
            // one. Otherwise the interval is stored before the start, ready for the first re-arm.
            if (ns) {
                s->real_interval_ns = u64(to_ns(value->interval));
                precise_timer_start(&s->real_timer, ns, precise_mode_rel);
            } else {
                s->real_interval_ns = 0;
            }
            task_handler_table_unlock(h, f);
            return 0;
        }
    case itimer_virtual: interval_timer_cpu_arm(t, cpu_clock_virt, value, old); return 0;
    case itimer_prof: interval_timer_cpu_arm(t, cpu_clock_prof, value, old); return 0;
    default: return -einval;
    }
}

u32 alarm_arm_seconds(u32 seconds) {
    // Larger values would turn negative as s32 and be refused by interval_timer_write, whose
    // result is not looked at here.
    if (seconds > 0x7fffffff) seconds = 0x7fffffff;
    interval_timer_value v = {{0, 0}, {s32(seconds), 0}}, old{};
    interval_timer_write(itimer_real, &v, &old);
    // With 2.4 seconds left the result is 2, with 2.5 it is 3, and with 0.1 it is 1.
    u32 r = u32(old.value.seconds);
    // A pending alarm never reads as 0; otherwise round to the nearest second.
    if ((!r && old.value.microseconds) || old.value.microseconds >= 500000) r++;
    return r;
}

int getitimer_call(int which, interval_timer_value* user_value) {
    if (!user_value) return -efault;
    interval_timer_value v;
    if (int r = interval_timer_read(which, &v)) return r;
    return copy_to_user_space(user_value, &v, sizeof(v)) ? -efault : 0;
}

// A null new value leaves v at zero, which disarms the timer. The old value is copied out after
// the change, so a fault there returns -efault with the new setting already in force.
int setitimer_call(int which, const interval_timer_value* user_value, interval_timer_value* user_old) {
    interval_timer_value v{}, old{};
    if (user_value) {
        if (copy_from_user_space(&v, user_value, sizeof(v))) return -efault;
    } else {
        static bool told;
        // The exchange lets only the first such call print the message, even when several arrive
        // at once.
        if (!__atomic_exchange_n(&told, true, __ATOMIC_RELAXED))
            log_printf(KERN_INFO "%s calls setitimer without a new value: taken as a disarm\n",
                       current_task()->command_name);
    }
    if (int r = interval_timer_write(which, &v, user_old ? &old : nullptr)) return r;
    return user_old && copy_to_user_space(user_old, &old, sizeof(old)) ? -efault : 0;
}

}  // namespace kern
