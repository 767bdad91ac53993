// Nice values, policies and the inherited priority. Every change follows one pattern under
// the task's PI lock and run-queue lock: dequeue (or release the running task), change,
// enqueue (or reset the running task's charge clock), then tell the classes.
#include "base/log.h"
#include "base/preempt.h"
#include "base/rwlock.h"
#include "base/security_hooks.h"
#include "core/identity/capability.h"
#include "core/identity/credentials.h"
#include "core/process/process_id.h"
#include "core/process/resource_limits.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "core/log/warn.h"
#include "sched/classes/nice.h"
#include "sched/waits/pi_mutex.h"
#include "sched/classes/policy.h"
#include "sched/rcu/rcu.h"
#include "sched/classes/rt.h"
#include "sched/core/run_queue.h"
#include "sched/core/sched_assert.h"
#include "sched/core/sched_trace.h"

namespace kern {

namespace {

// Changes the nice value, policy and effective priority of tasks that may be queued or running at
// that moment. The policy setters go through task_policy_set_core, which checks the request, takes
// the locks and lets task_prio_normal derive priority, class and weight. Inheritance takes its own
// path and replaces just the effective priority and the class, leaving the policy and the normal
// priority as the record of what the task returns to. Smaller priority numbers are more urgent,
// and those below rt_prio_count belong to the real-time class.
bool policy_valid(u32 policy) {
    return policy == sched_policy_normal || policy == sched_policy_fifo || policy == sched_policy_rr ||
           policy == sched_policy_batch || policy == sched_policy_idle;
}

// Call this after the task is back on its queue, with the run-queue lock still held: the real-time
// hooks look at t->queued and at the state of the queues. The old class hears first, so that it
// can pull work to a CPU that has just lost its last real-time task.
void class_change_hooks(run_queue* rq, task_record* t, const sched_class_ops* old_class, int old_priority) {
    if (old_class != t->class_ops) {
        if (old_class->left_class) old_class->left_class(rq, t);
        if (t->class_ops->joined_class) t->class_ops->joined_class(rq, t);
    } else if (t->priority != old_priority && t->class_ops->priority_changed) {
        t->class_ops->priority_changed(rq, t, old_priority);
    }
}

}  // namespace

// ---------------------------------------------------------------- nice

bool task_may_set_nice(task_record* t, int nice) {
    // Turns nice upside down to match the limit's scale: nice 19 needs a limit of 1, nice 0 needs
    // 20 and nice -20 needs 40.
    u32 ceiling = u32(20 - nice);
    if (ceiling <= task_limit_current(t, resource_limit_nice)) return true;
    return capability_check(capability_sys_nice);
}

void task_nice_set(task_record* t, long nice) {
    // A value out of range is dropped without an error, so callers that must report one have to
    // check or clamp first, as nice_call does.
    if (nice == task_nice(t) || nice < nice_min || nice > nice_max) return;
    u32 flags;
    run_queue* rq = task_run_queue_lock(t, &flags);
    if (policy_is_realtime(t->sched_policy)) {
        // Kept for a later return to a normal policy.
        t->static_priority = int(nice) + 120;
        task_run_queue_unlock(rq, t, flags);
        return;
    }
    bool queued = t->queued;
    if (queued) task_dequeue(rq, t, 0);
    t->static_priority = int(nice) + 120;
    task_load_weight_set(t);
    int old = t->priority;
    t->normal_priority = t->static_priority;
    if (old >= rt_prio_count) t->priority = t->normal_priority;   // an inherited one stays
    if (queued) {
        task_enqueue(rq, t, 0);
        int delta = t->priority - old;
        // A more urgent task may now deserve the CPU, and a running one that became less urgent
        // may have to give it up. From nice 0 to -5 delta is -5; from 0 to 5 it is 5, which
        // matters only while the task runs. With an inherited priority delta is 0.
        if (delta < 0 || (delta > 0 && t->running_on_cpu)) task_resched_mark(rq->active_task);
    }
    task_run_queue_unlock(rq, t, flags);
}

int nice_call(s32 increment) {
    // Forty steps span the whole nice range, and the bound keeps the addition below from
    // overflowing.
    if (increment < -40) increment = -40;
    if (increment > 40) increment = 40;
    task_record* self = current_task();
    int nice = task_nice(self) + increment;
    if (nice < nice_min) nice = nice_min;
    if (nice > nice_max) nice = nice_max;
    // Permission is asked for the clamped result: nice 0 with an increment of -100 becomes -40,
    // then nice_min, and that is the value checked.
    if (increment < 0 && !task_may_set_nice(self, nice)) return -eperm;
    if (int r = security_task_nice(self, nice)) return r;
    task_nice_set(self, nice);
    return 0;
}

// ---------------------------------------------------------------- policies

void task_prio_normal(task_record* t, u32 policy, s32 rt_priority) {
    t->sched_policy = policy;
    t->realtime_priority = u32(rt_priority);
    // Real-time priorities are turned round: 99 becomes 0 and 1 becomes 98, while a normal task at
    // nice 0 gets 120.
    t->normal_priority = policy_is_realtime(policy) ? s32(rt_prio_count - 1) - rt_priority : t->static_priority;
    t->priority = pi_priority_of(t);
    // The class follows the effective priority, not the policy, so a normal task holding an
    // inherited priority of 50 sits in the real-time class. The stop class is never chosen here;
    // cpu_stop_task_set puts it in afterwards.
    t->class_ops = t->priority < rt_prio_count ? &rt_sched_class : &fair_sched_class;
    task_load_weight_set(t);
}

bool sched_param_permission(task_record* t) {
    const credentials* self = current_creds();
    const credentials* target = t->real_credentials;
    // With credentials missing on either side, only a pair that is missing on both passes, and the
    // fields below are not read through null.
    if (!self || !target) return self == target;
    return self->user_ns == target->user_ns &&
           (self->effective_uid == target->effective_uid || self->effective_uid == target->real_uid);
}

int task_policy_set_core(task_record* t, s32 policy_word, const s32* priority, bool check) {
    sched_assert(!in_interrupt());
    s32 policy = policy_word;
    s32 old_policy = -1;
    bool reset_on_fork = false;
    for (;;) {
        if (policy < 0) {
            reset_on_fork = t->task_bits & task_bit_fork_reset;
            policy = s32(t->sched_policy);
            // Remembers the sampled policy so that a change made before the lock is taken can be
            // noticed; -1 means that the caller named a policy.
            old_policy = policy;
        } else {
            // The fork flag travels in the policy word: 0x40000001 asks for policy 1 with the
            // reset on fork.
            reset_on_fork = u32(policy) & sched_reset_on_fork;
            policy = s32(u32(policy) & ~sched_reset_on_fork);
            if (!policy_valid(u32(policy))) return -einval;
        }
        // A priority other than 0 must come with a real-time policy and 0 with any other: FIFO
        // with 0 and normal with 5 both fail.
        s32 prio = *priority;
        if (prio < 0 || prio > rt_prio_count - 1 || (prio != 0) != policy_is_realtime(u32(policy)))
            return -einval;
        if (check) {
            if (!capability_check(capability_sys_nice)) {
                if (policy_is_realtime(u32(policy))) {
                    u32 limit = task_limit_current(t, resource_limit_rt_priority);
                    if (u32(policy) != t->sched_policy && !limit) return -eperm;
                    // Lowering is allowed even above the limit: with a limit of 10 and a current
                    // priority of 20, 15 passes and 25 is refused.
                    if (u32(prio) > t->realtime_priority && u32(prio) > limit) return -eperm;
                }
                // Leaving the idle policy counts as a gain in priority, so the task must be
                // entitled to the nice value it already has.
                if (t->sched_policy == sched_policy_idle && u32(policy) != sched_policy_idle &&
                    !task_may_set_nice(t, task_nice(t)))
                    return -eperm;
                if (!sched_param_permission(t)) return -eperm;
                // Without the capability the fork reset can be switched on but not off again.
                if ((t->task_bits & task_bit_fork_reset) && !reset_on_fork) return -eperm;
            }
            if (int r = security_task_setscheduler(t)) return r;
        }
        u32 flags;
        run_queue* rq = task_run_queue_lock(t, &flags);
        if (t == rq->stopper_task) {
            task_run_queue_unlock(rq, t, flags);
            return -einval;
        }
        if (u32(policy) == t->sched_policy &&
            (!policy_is_realtime(u32(policy)) || u32(prio) == t->realtime_priority)) {
            task_run_queue_unlock(rq, t, flags);
            return 0;
        }
        // The root group's real-time budget: none at all means no real-time task may join.
        if (check && rt_runtime_limit_us() == 0 && policy_is_realtime(u32(policy))) {
            task_run_queue_unlock(rq, t, flags);
            return -eperm;
        }
        if (old_policy != -1 && old_policy != s32(t->sched_policy)) {
            // It changed while the checks ran unlocked: check again against the new one.
            task_run_queue_unlock(rq, t, flags);
            // Restores the request to keep the policy, so the next pass samples the policy and the
            // fork flag anew.
            policy = -1;
            old_policy = -1;
            continue;
        }
        bool queued = t->queued;
        bool running = rq->active_task == t;
        // Must come before any field changes: the real-time dequeue finds the list from
        // t->priority and adjusts boosted_count by comparing it with normal_priority.
        if (queued) task_dequeue(rq, t, 0);
        // Charges the run time so far under the old class. As the task is already dequeued, the
        // real-time slot does not put it on the pushable list.
        if (running && t->class_ops->release_prev) t->class_ops->release_prev(rq, t);
        if (reset_on_fork)
            t->task_bits |= task_bit_fork_reset;
        else
            t->task_bits &= u8(~task_bit_fork_reset);
        const sched_class_ops* old_class = t->class_ops;
        int old_priority = t->priority;
        task_prio_normal(t, u32(policy), prio);
        // Uses the new class's slot, which restarts the charge clock so that time already charged
        // is not counted twice.
        if (running && t->class_ops->current_reset) t->class_ops->current_reset(rq);
        if (queued) task_enqueue(rq, t, 0);
        class_change_hooks(rq, t, old_class, old_priority);
        task_run_queue_unlock(rq, t, flags);
        pi_priority_adjust(t);
        return 0;
    }
}

int task_policy_set(task_record* t, s32 policy, const s32* priority) {
    return task_policy_set_core(t, policy, priority, true);
}

// Skips the capability, limit and security checks, and also the refusal when the real-time budget
// is 0.
int task_policy_set_kernel(task_record* t, u32 policy, const s32* priority) {
    return task_policy_set_core(t, s32(policy), priority, false);
}

// ---------------------------------------------------------------- inheritance

void task_priority_inherit(task_record* t, int prio) {
    if (prio < 0 || prio > 140) asm volatile("ud2");
    // The PI lock is held by the caller: only the run-queue lock is taken here.
    run_queue* rq;
    // The task can move to another CPU between reading its run queue and getting the lock, so the
    // queue is compared again once the lock is held.
    for (;;) {
        rq = task_run_queue(t);
        spinlock_raw_acquire(&rq->lock);
        if (rq == task_run_queue(t)) break;
        spinlock_raw_release(&rq->lock);
    }
    if (t == rq->idle_thread) {
        KERN_WARN_IF(t != rq->active_task || t->inherit_blocked_on);
        spinlock_raw_release(&rq->lock);
        return;
    }
    tracepoint_fire(tracepoint_sched_pi_setprio, t, prio);
    int old = t->priority;
    bool queued = t->queued;
    bool running = rq->active_task == t;
    const sched_class_ops* old_class = t->class_ops;
    if (queued) task_dequeue(rq, t, 0);
    if (running && t->class_ops->release_prev) t->class_ops->release_prev(rq, t);
    t->class_ops = prio < rt_prio_count ? &rt_sched_class : &fair_sched_class;
    // Only the class and the effective priority change: a task at 120 that inherits 98 moves to
    // the real-time class, and a later call with 120 brings it back to the fair class.
    t->priority = prio;
    if (running && t->class_ops->current_reset) t->class_ops->current_reset(rq);
    // A task made less urgent goes to the head of its list: it was ahead of its new peers.
    if (queued) task_enqueue(rq, t, prio > old ? enqueue_head : 0);
    class_change_hooks(rq, t, old_class, old);
    spinlock_raw_release(&rq->lock);
}

// ---------------------------------------------------------------- stopper, reset

void cpu_stop_task_set(int cpu, task_record* stop) {
    run_queue* rq = cpu_run_queue(cpu);
    task_record* old = rq->stopper_task;
    if (stop) {
        const s32 top = rt_prio_count - 1;
        // Done before the task becomes rq->stopper_task, because task_policy_set_core refuses the
        // installed stopper. The class is overridden next, since the policy change would have left
        // the task in the real-time class.
        task_policy_set_kernel(stop, sched_policy_fifo, &top);
        stop->class_ops = &stop_sched_class;
    }
    rq->stopper_task = stop;
    // The former stopper still has its FIFO policy, so the real-time class is the one that fits
    // it.
    if (old) old->class_ops = &rt_sched_class;
}

void rt_tasks_normalize() {
    u32 irq = rwlock_read_acquire_irqsave(&task_list_lock);
    list_for_each(pos, &all_tasks) {
        task_record* leader = list_entry(pos, task_record, all_tasks_link);
        task_record* t = leader;
        do {
            if (t->own_address_space) {
                // Every stamp of a stretch in progress: the times before the reset are not counted.
                t->fair.run_start_ns = 0;
                t->fair.stats[fair_stat_wait_start] = 0;
                t->fair.stats[fair_stat_sleep_start] = 0;
                t->fair.stats[fair_stat_block_start] = 0;
                if (t->priority >= rt_prio_count) {
                    // Only a negative nice value is reset: -5 becomes 0, while 10 stays.
                    if (task_nice(t) < 0) task_nice_set(t, 0);
                } else {
                    u32 flags;
                    run_queue* rq = task_run_queue_lock(t, &flags);
                    bool queued = t->queued;
                    const sched_class_ops* old_class = t->class_ops;
                    int old_priority = t->priority;
                    if (queued) task_dequeue(rq, t, 0);
                    task_prio_normal(t, sched_policy_normal, 0);
                    if (queued) {
                        task_enqueue(rq, t, 0);
                        task_resched_mark(rq->active_task);
                    }
                    class_change_hooks(rq, t, old_class, old_priority);
                    task_run_queue_unlock(rq, t, flags);
                }
            }
            // The thread list is circular and the walk starts at the leader, so a process with one
            // thread is handled once.
            t = thread_group_next(t);
        } while (t != leader);
    }
    rwlock_read_release_irqrestore(&task_list_lock, irq);
}

task_record* task_by_id(s32 id) {
    if (id == 0) return current_task();
    return task_by_number(id);
}

}  // namespace kern
