// The system calls that read and set policies and priorities. Values are copied out only
// after every lock is dropped: a fault on the user buffer may sleep.
#include "base/security_hooks.h"
#include "base/user_copy.h"
#include "core/process/task_record.h"
#include "sched/classes/policy.h"
#include "sched/rcu/rcu.h"
#include "sched/core/run_queue.h"

namespace kern {

namespace {

// Serves the system calls that set or read a task's policy and real-time priority, and those that
// report the priority range and the round-robin interval. Both setters meet in policy_set_common,
// which copies the priority from user memory before it enters the read section, where a fault
// could not be slept on. The getters find their task through lookup_for_read, gather results into
// locals inside the read section, leave it, and then copy out. Task pointers must not be used
// after the section ends.
int policy_set_common(s32 id, s32 policy, const s32* user_param) {
    if (!user_param || id < 0) return -einval;
    u32 prio;
    if (user_read_4(user_param, &prio)) return -efault;
    rcu_reader_enter();
    task_record* t = task_by_id(id);
    int r = -esrch;
    if (t) {
        s32 p = s32(prio);
        r = task_policy_set(t, policy, &p);
    }
    rcu_reader_exit();
    return r;
}

// The task of a read call with its read hook passed, or an error pointer; inside a read section.
task_record* lookup_for_read(s32 id) {
    task_record* t = task_by_id(id);
    if (!t) return err_ptr<task_record>(-esrch);
    // A refusal by the hook travels as an error pointer too, so callers need one is_err test for
    // both failures.
    if (int r = security_task_getscheduler(t)) return err_ptr<task_record>(r);
    return t;
}

}  // namespace

int sched_policy_set_call(s32 id, s32 policy, const s32* user_param) {
    // -1 is what sched_param_set_call passes down when its caller names no policy, so a negative
    // policy from the user must not reach the common path.
    if (policy < 0) return -einval;
    return policy_set_common(id, policy, user_param);
}

int sched_param_set_call(s32 id, const s32* user_param) { return policy_set_common(id, -1, user_param); }

int sched_policy_get_call(s32 id) {
    if (id < 0) return -einval;
    rcu_reader_enter();
    task_record* t = lookup_for_read(id);
    int r;
    if (is_err(t))
        r = int(ptr_err(t));
    else
        r = s32(t->sched_policy | ((t->task_bits & task_bit_fork_reset) ? sched_reset_on_fork : 0));
    rcu_reader_exit();
    return r;
}

int sched_param_get_call(s32 id, s32* user_param) {
    if (!user_param || id < 0) return -einval;
    rcu_reader_enter();
    task_record* t = lookup_for_read(id);
    int r = is_err(t) ? int(ptr_err(t)) : 0;
    u32 prio = r ? 0 : t->realtime_priority;
    rcu_reader_exit();
    if (r) return r;
    return user_write_4(user_param, prio) ? -efault : 0;
}

int sched_priority_max_call(s32 policy) {
    switch (u32(policy)) {
    case sched_policy_fifo:
    case sched_policy_rr: return 99;
    case sched_policy_normal:
    case sched_policy_batch:
    case sched_policy_idle: return 0;
    default: return -einval;
    }
}

int sched_priority_min_call(s32 policy) {
    switch (u32(policy)) {
    case sched_policy_fifo:
    case sched_policy_rr: return 1;
    case sched_policy_normal:
    case sched_policy_batch:
    case sched_policy_idle: return 0;
    default: return -einval;
    }
}

int sched_rr_interval_call(s32 id, u32* user_interval) {
    if (id < 0) return -einval;
    rcu_reader_enter();
    task_record* t = lookup_for_read(id);
    int r = is_err(t) ? int(ptr_err(t)) : 0;
    u32 ticks = 0;
    if (!r) {
        u32 flags;
        run_queue* rq = task_run_queue_lock(t, &flags);
        // A class without a slice_length method reports 0 ticks, which the caller sees as a zero
        // interval.
        ticks = t->class_ops->slice_length ? t->class_ops->slice_length(rq, t) : 0;
        task_run_queue_unlock(rq, t, flags);
    }
    rcu_reader_exit();
    if (r) return r;
    // Seconds and nanoseconds at 100 ticks a second: 25 ticks give {0, 250000000}, 250 ticks give
    // {2, 500000000}.
    u32 value[2] = {ticks / 100, (ticks % 100) * 10'000'000};
    return copy_to_user_space(user_interval, value, sizeof(value)) ? -efault : 0;
}

}  // namespace kern
