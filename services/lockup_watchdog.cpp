// The soft and hard lockup watchdog: the per-CPU measure (touches, the timer's check, the
// counter's check and the thread that stamps the time).
#include "base/log.h"
#include "base/sched_api.h"
#include "core/log/warn.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_record.h"
#include "sched/core/clock.h"
#include "sched/core/run_queue.h"
#include "sched/classes/policy.h"
#include "services/lockup_detector.h"
#include "services/module.h"
#include "x86/entry/irq_stack.h"
#include "x86/entry/traps.h"
#include "x86/interrupts/apic.h"

namespace kern {

lockup_watch_cpu lockup_watch[max_cpus];

// A minute: twice that without a turn for the watchdog thread is far beyond what a loaded
// machine (or an emulator whose host is busy) shows in a healthy system.
s32 watchdog_enabled = 1;
s32 watchdog_threshold = watchdog_threshold_most;
s32 soft_lockup_panic;
s32 hard_lockup_panic;
pmc_attributes watchdog_counter_attr = {.kind = pmc_kind_hardware, .record_size = sizeof(pmc_attributes),
                                        .selector = 0, .period_or_frequency = 0,
                                        .flags = pmc_must_run | pmc_start_off};
u64 (*lockup_clock_ns)() = clock_local_ns;

namespace {

u32 clock_seconds() { return u32(lockup_clock_ns() >> 30); }

lockup_watch_cpu* this_watch() { return &lockup_watch[this_cpu_id()]; }

void soft_lockup_report(u32 stuck) {
    task_record* t = current_task();
    int cpu = this_cpu_id();
    log_printf(KERN_EMERG "watchdog: soft lockup on CPU %d: stuck for %u s [%s pid %d]\n", cpu, stuck,
               t->command_name, t->id_number);
    module_list_print();
    // No interrupt-state history is recorded, so none is printed.
    if (register_frame* f = this_cpu(irq_register_frame))
        registers_and_trace_show(f);
    else
        dump_call_stack();
    if (soft_lockup_panic) {
        all_cpu_backtrace_nmi();
        panic_halt("watchdog: soft lockup on CPU %d", cpu);
    }
}

}  // namespace

void soft_lockup_stamp_now() { __atomic_store_n(&this_watch()->soft_stamp, clock_seconds(), __ATOMIC_RELAXED); }

void soft_lockup_touch() { __atomic_store_n(&this_watch()->soft_stamp, 0u, __ATOMIC_RELAXED); }

void soft_lockup_touch_sync() {
    lockup_watch_cpu* w = this_watch();
    __atomic_store_n(&w->soft_resync, u8(1), __ATOMIC_RELAXED);
    __atomic_store_n(&w->soft_stamp, 0u, __ATOMIC_RELAXED);
}

void soft_lockup_touch_all() {
    for (int cpu = 0; cpu < max_cpus; cpu++)
        if (cpu_is_online(cpu)) __atomic_store_n(&lockup_watch[cpu].soft_stamp, 0u, __ATOMIC_RELAXED);
}

void lockup_detectors_touch() {
    if (__atomic_load_n(&watchdog_enabled, __ATOMIC_RELAXED)) {
        for (int cpu = 0; cpu < max_cpus; cpu++) {
            u8* touched = &lockup_watch[cpu].hard_touched;
            if (!__atomic_load_n(touched, __ATOMIC_RELAXED)) __atomic_store_n(touched, u8(1), __ATOMIC_RELAXED);
        }
    }
    soft_lockup_touch();
}

void lockup_watchdog_tick() {
    lockup_watch_cpu* w = this_watch();
    u32 stamp = __atomic_load_n(&w->soft_stamp, __ATOMIC_RELAXED);
    __atomic_store_n(&w->timer_ticks, w->timer_ticks + 1, __ATOMIC_RELAXED);
    if (task_record* t = __atomic_load_n(&w->thread, __ATOMIC_ACQUIRE)) task_wake(t);

    if (stamp == 0) {
        if (w->soft_resync) {
            w->soft_resync = 0;
            clock_on_tick();
        }
        soft_lockup_stamp_now();
        return;
    }
    u32 now = clock_seconds();
    s32 limit = 2 * __atomic_load_n(&watchdog_threshold, __ATOMIC_RELAXED);
    if (s32(now - stamp) > limit) {
        if (!w->soft_warned) {
            soft_lockup_report(now - stamp);
            w->soft_warned = 1;
        }
    } else {
        w->soft_warned = 0;
    }
}

int lockup_watchdog_timer(precise_timer* timer) {
    lockup_watchdog_tick();
    s64 period = lockup_sample_period_ns();
    if (period <= 0) return precise_done;   // the threshold went to 0: the stop follows
    precise_timer_forward(timer, precise_timer_clock_now(timer), period);
    return precise_restart;
}

void hard_lockup_check(pmc_event* event, void*, register_frame*) {
    // Never throttled: every overflow is a check.
    if (event) event->hw.interrupts = 0;
    lockup_watch_cpu* w = this_watch();
    if (__atomic_load_n(&w->hard_touched, __ATOMIC_RELAXED)) {
        __atomic_store_n(&w->hard_touched, u8(0), __ATOMIC_RELAXED);
        return;
    }
    u32 ticks = __atomic_load_n(&w->timer_ticks, __ATOMIC_RELAXED);
    if (ticks != w->timer_ticks_saved) {
        w->timer_ticks_saved = ticks;
        w->hard_warned = 0;
        return;
    }
    if (w->hard_warned) return;
    int cpu = this_cpu_id();
    if (hard_lockup_panic) {
        all_cpu_backtrace_nmi();
        panic_halt("watchdog: hard lockup on CPU %d", cpu);
    }
    warn_file_line_fmt(__FILE__, __LINE__, "watchdog: hard lockup on CPU %d\n", cpu);
    w->hard_warned = 1;
}

int lockup_watchdog_thread(void* data) {
    lockup_watch_cpu* w = &lockup_watch[int(reinterpret_cast<uptr>(data))];
    task_record* self = current_task();
    soft_lockup_stamp_now();
    precise_timer_start(&w->timer, lockup_sample_period_ns(), precise_mode_rel | precise_mode_pinned);
    for (;;) {
        __atomic_store_n(&self->run_state, s32(task_interruptible), __ATOMIC_SEQ_CST);
        if (system_thread_stop_requested()) break;
        run_scheduler();
        if (!system_thread_stop_requested()) soft_lockup_stamp_now();
    }
    __atomic_store_n(&self->run_state, s32(task_running), __ATOMIC_SEQ_CST);
    s32 normal = 0;
    task_policy_set_kernel(self, 0, &normal);
    return 0;
}

}  // namespace kern
