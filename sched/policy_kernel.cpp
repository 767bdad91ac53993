// Policy changes made by the kernel for its own tasks (no permission checks), and installing a
// CPU's stopper task. Nice values and the user-facing policy calls are built with the policies
// themselves.
#include "base/log.h"
#include "base/preempt.h"
#include "core/task_record.h"
#include "sched/run_queue.h"
#include "sched/sched_assert.h"

namespace kern {

namespace {

bool policy_is_realtime(u32 policy) { return policy == sched_policy_fifo || policy == sched_policy_rr; }

// Priorities from a policy: real-time tasks 99 - rt priority, the others their static priority;
// an inherited (more urgent) priority stays.
void task_prio_normal(task_record* t, u32 policy, s32 rt_priority) {
    t->sched_policy = policy;
    t->realtime_priority = u32(rt_priority);
    t->normal_priority = policy_is_realtime(policy) ? s32(rt_prio_count - 1) - rt_priority : t->static_priority;
    if (!(t->priority < rt_prio_count && t->priority < t->normal_priority)) t->priority = t->normal_priority;
    t->class_ops = t->priority < rt_prio_count ? &rt_sched_class : &fair_sched_class;
}

}  // namespace

int task_policy_set_kernel(task_record* t, u32 policy, const s32* priority) {
    sched_assert(!in_interrupt());
    if (policy != sched_policy_normal && policy != sched_policy_fifo && policy != sched_policy_rr &&
        policy != sched_policy_batch && policy != sched_policy_idle)
        return -einval;
    s32 prio = *priority;
    if (prio < 0 || prio > rt_prio_count - 1 || (prio != 0) != policy_is_realtime(policy)) return -einval;
    u32 flags;
    run_queue* rq = task_run_queue_lock(t, &flags);
    if (t == rq->stopper_task) {
        task_run_queue_unlock(rq, t, flags);
        return -einval;
    }
    if (t->sched_policy == policy && (!policy_is_realtime(policy) || u32(prio) == t->realtime_priority)) {
        task_run_queue_unlock(rq, t, flags);
        return 0;
    }
    bool queued = t->queued;
    bool running = rq->active_task == t;
    if (queued) task_dequeue(rq, t, 0);
    if (running) t->class_ops->release_prev(rq, t);
    const sched_class_ops* old_class = t->class_ops;
    int old_priority = t->priority;
    task_prio_normal(t, policy, prio);
    if (running) t->class_ops->current_reset(rq);
    if (queued) task_enqueue(rq, t, 0);
    if (old_class != t->class_ops) {
        if (old_class->left_class) old_class->left_class(rq, t);
        if (t->class_ops->joined_class) t->class_ops->joined_class(rq, t);
    } else if (t->priority != old_priority && t->class_ops->priority_changed) {
        t->class_ops->priority_changed(rq, t, old_priority);
    }
    task_run_queue_unlock(rq, t, flags);
    return 0;
}

void cpu_stop_task_set(int cpu, task_record* stop) {
    run_queue* rq = cpu_run_queue(cpu);
    task_record* old = rq->stopper_task;
    if (stop) {
        const s32 top = rt_prio_count - 1;
        task_policy_set_kernel(stop, sched_policy_fifo, &top);
        stop->class_ops = &stop_sched_class;
    }
    rq->stopper_task = stop;
    if (old) old->class_ops = &rt_sched_class;
}

}  // namespace kern
