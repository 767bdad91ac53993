// Sleeps on precise timers: the caller sets its run state, a sleeper timer wakes it.
#include "base/hw.h"
#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "irq_time/timers/precise_timer.h"
#include "sched/core/run_queue.h"

namespace kern {

namespace {

bool signal_pending_now(u32 state) {
    task_record* t = current_task();
    if (!thread_flag_test(t->stack, tif_signal_pending)) return false;
    return (state & task_interruptible) || (state & task_wakekill);
}

}  // namespace

// Sleeps until the sleeper's timer fired (0) or a signal ended an interruptible sleep (-4).
KERN_SCHED_TEXT int precise_sleep_run(precise_sleeper* s, u32 mode, s64 expiry, u64 slack) {
    task_record* t = current_task();
    u32 state = u32(__atomic_load_n(&t->run_state, __ATOMIC_ACQUIRE));
    precise_sleeper_init(s, t);
    do {
        __atomic_exchange_n(&t->run_state, s32(state), __ATOMIC_SEQ_CST);
        precise_timer_start_core(&s->timer, expiry, slack, mode, true);
        if (__atomic_load_n(&s->task, __ATOMIC_ACQUIRE)) run_scheduler();
        precise_timer_cancel(&s->timer);
        // A spurious wake-up sleeps again until the same absolute expiry.
        expiry = s->timer.soft_expiry_ns;
        slack = u64(s->timer.expiry_ns - s->timer.soft_expiry_ns);
        mode = precise_mode_abs | (mode & precise_mode_pinned);
    } while (__atomic_load_n(&s->task, __ATOMIC_ACQUIRE) && !signal_pending_now(state));
    __atomic_store_n(&t->run_state, task_state_running, __ATOMIC_RELEASE);
    return __atomic_load_n(&s->task, __ATOMIC_ACQUIRE) ? -eintr : 0;
}

int hires_sleep_range(u64* expiry_ns, u64 slack_ns, int mode) {
    // A zero relative sleep only yields.
    if (mode == hires_mode_relative && *expiry_ns == 0) {
        __atomic_store_n(&current_task()->run_state, task_state_running, __ATOMIC_RELEASE);
        return 0;
    }
    precise_sleeper s;
    precise_timer_init(&s.timer, clock_id_monotonic, mode == hires_mode_relative ? precise_mode_rel : precise_mode_abs);
    s64 e = *expiry_ns > u64(precise_time_max) ? precise_time_max : s64(*expiry_ns);
    return precise_sleep_run(&s, mode == hires_mode_relative ? precise_mode_rel : precise_mode_abs, e, slack_ns);
}

int hires_sleep(u64* expiry_ns, int mode) { return hires_sleep_range(expiry_ns, 0, mode); }

}  // namespace kern
