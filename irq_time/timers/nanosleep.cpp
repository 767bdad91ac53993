// The nanosecond sleep call and its restart after a signal.
#include "irq_time/timers/nanosleep.h"

#include "base/sched_api.h"
#include "base/user_copy.h"
#include "core/process/task_record.h"
#include "irq_time/timers/precise_timer.h"
#include "irq_time/time/timekeeping.h"
#include "x86/task/thread.h"

namespace kern {

namespace {

int remaining_to_user(precise_timer* t, time_spec* user_rem) {
    s64 left = t->expiry_ns - t->base->get_time();
    if (left <= 0) return 0;
    time_spec rem = ns_to_time_spec(left);
    if (copy_to_user_space(user_rem, &rem, sizeof(rem))) return -efault;
    return 1;
}

}  // namespace

long precise_nanosleep_core(const time_spec* req, time_spec* user_rem, u32 mode, int clock_id) {
    task_record* t = current_task();
    u64 slack = t->priority <= 99 ? 0 : t->timer_slack;
    precise_sleeper s;
    precise_timer_init(&s.timer, clock_id, mode);
    __atomic_exchange_n(&t->run_state, s32(task_interruptible), __ATOMIC_SEQ_CST);
    if (precise_sleep_run(&s, mode, time_spec_to_ns(*req), slack) == 0) return 0;
    if (!(mode & precise_mode_rel)) return -erestartnohand;
    if (user_rem) {
        int r = remaining_to_user(&s.timer, user_rem);
        if (r <= 0) return r;
    }
    restart_record* rb = &current_thread()->restart;
    rb->callback = nanosleep_restart;
    rb->args[0] = u32(s.timer.base->clock_id);
    rb->args[1] = u32(uptr(user_rem));
    rb->args[2] = u32(u64(s.timer.expiry_ns));
    rb->args[3] = u32(u64(s.timer.expiry_ns) >> 32);
    return -erestart_restartblock;
}

long nanosleep_restart(restart_record* rb) {
    s64 expiry = s64(u64(rb->args[2]) | (u64(rb->args[3]) << 32));
    time_spec abs = ns_to_time_spec(expiry);
    auto* user_rem = reinterpret_cast<time_spec*>(uptr(rb->args[1]));
    // The rest of the sleep, to the same absolute expiry.
    task_record* t = current_task();
    precise_sleeper s;
    precise_timer_init(&s.timer, int(rb->args[0]), precise_mode_abs);
    __atomic_exchange_n(&t->run_state, s32(task_interruptible), __ATOMIC_SEQ_CST);
    if (precise_sleep_run(&s, precise_mode_abs, time_spec_to_ns(abs), 0) == 0) return 0;
    if (user_rem) {
        int r = remaining_to_user(&s.timer, user_rem);
        if (r <= 0) return r;
    }
    return -erestart_restartblock;
}

long nanosleep_call(const time_spec* user_req, time_spec* user_rem) {
    time_spec req;
    if (copy_from_user_space(&req, user_req, sizeof(req))) return -efault;
    if (req.seconds < 0 || u32(req.nanoseconds) > 999'999'999) return -einval;
    return precise_nanosleep_core(&req, user_rem, precise_mode_rel, clock_id_monotonic);
}

}  // namespace kern
