// The two classes that frame the class list: stop (the CPU's stopper task, ahead of all
// others) and idle (the idle task, when no class offers anything).
#include "base/log.h"
#include "sched/classes/cpu_accounting.h"
#include "sched/core/run_queue.h"
#include "sched/core/sched_assert.h"

namespace kern {

namespace {

// Only the runnable count changes: the stopper is found through rq->stopper_task and its queued
// flag, not through a list.
void stop_enqueue(run_queue* rq, task_record*, int) { rq->runnable_count++; }
void stop_dequeue(run_queue* rq, task_record*, int) { rq->runnable_count--; }
// A negated string literal is false, so the assertion fails whenever this is reached and carries
// its message in the expression.
void stop_yield(run_queue*) { sched_assert(!"the stopper never yields"); }
void stop_preempt_check(run_queue*, task_record*, int) {}

task_record* stop_choose_next(run_queue* rq) {
    task_record* s = rq->stopper_task;
    // The start time is stamped on selection, so stop_release_prev charges only the time since
    // then. A null result means this class has nothing to run.
    if (s && s->queued) {
        s->fair.run_start_ns = rq->task_clock_ns;
        return s;
    }
    return nullptr;
}

void stop_release_prev(run_queue* rq, task_record* t) {
    s64 delta = s64(rq->task_clock_ns - t->fair.run_start_ns);
    // A clock behind the start stamp would become a huge unsigned time: start 1000 and clock 990
    // give -10, which is charged as 0.
    if (delta < 0) delta = 0;
    if (u64(delta) > t->fair.stats[fair_stat_max_run]) t->fair.stats[fair_stat_max_run] = u64(delta);
    t->fair.run_total_ns += u64(delta);
    // Restarting the stamp keeps a second call from charging the same interval again.
    t->fair.run_start_ns = rq->task_clock_ns;
    cpu_accounting_charge(t, u64(delta));
}

int current_cpu_of(task_record* t, int, int) { return task_cpu(t); }
void stop_current_reset(run_queue* rq) {
    if (rq->stopper_task) rq->stopper_task->fair.run_start_ns = rq->task_clock_ns;
}
void tick_nothing(run_queue*, task_record*, int) {}
void class_change_forbidden(run_queue*, task_record*) { sched_assert(!"class change of a framing task"); }
void priority_change_forbidden(run_queue*, task_record*, int) {
    sched_assert(!"priority change of a framing task");
}
u32 no_slice(run_queue*, task_record*) { return 0; }

void idle_dequeue(run_queue* rq, task_record*, int) {
    // The report is printed with the lock released and interrupts on. Interrupts go off again
    // before the lock is retaken, so a handler on this CPU cannot spin on a lock its own CPU
    // holds.
    spinlock_raw_release(&rq->lock);
    irq_enable();
    log_printf(KERN_ERR "dequeueing the idle task\n");
    dump_call_stack();
    irq_disable();
    spinlock_raw_acquire(&rq->lock);
}
// No priorities are compared, as any other work goes ahead of idling.
void idle_preempt_check(run_queue* rq, task_record*, int) { task_resched_mark(rq->idle_thread); }
// Does not depend on a queued flag, so the idle thread is offered whenever the earlier classes
// have nothing.
task_record* idle_choose_next(run_queue* rq) {
    rq->idle_pick_count++;
    return rq->idle_thread;
}
void nothing_prev(run_queue*, task_record*) {}
void nothing_rq(run_queue*) {}

}  // namespace

constinit const sched_class_ops stop_sched_class = {
    .next_class = &rt_sched_class,
    .enqueue = stop_enqueue,
    .dequeue = stop_dequeue,
    .yield_turn = stop_yield,
    .preempt_check = stop_preempt_check,
    .choose_next = stop_choose_next,
    .release_prev = stop_release_prev,
    .choose_cpu = current_cpu_of,
    .current_reset = stop_current_reset,
    .tick_hook = tick_nothing,
    .joined_class = class_change_forbidden,
    .priority_changed = priority_change_forbidden,
    .slice_length = no_slice,
};

// The null next_class ends the class list. The omitted enqueue and yield_turn are null too, so
// they must not be called for the idle task.
constinit const sched_class_ops idle_sched_class = {
    .next_class = nullptr,
    .dequeue = idle_dequeue,
    .preempt_check = idle_preempt_check,
    .choose_next = idle_choose_next,
    .release_prev = nothing_prev,
    .choose_cpu = current_cpu_of,
    .current_reset = nothing_rq,
    .tick_hook = tick_nothing,
    .joined_class = class_change_forbidden,
    .priority_changed = priority_change_forbidden,
    .slice_length = no_slice,
};

}  // namespace kern
