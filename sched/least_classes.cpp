// The real-time class in its least form, until its own scheduling policy is built: real-time
// tasks run most urgent priority first, FIFO within a priority. It keeps runnable_count and its
// sub-queue counts.
#include "sched/run_queue.h"
#include "sched/sched_assert.h"

namespace kern {

namespace {

// ---- real-time: one FIFO list per priority and a bitmap of the non-empty ones ----

int rt_first_prio(const rt_queue* q) {
    for (int w = 0; w < 4; ++w)
        if (q->active_bits[w]) return w * 32 + __builtin_ctz(q->active_bits[w]);
    return rt_prio_count;
}

void rt_enqueue(run_queue* rq, task_record* t, int flags) {
    rt_queue* q = &rq->rt_sub;
    int p = t->priority;
    sched_assert(p >= 0 && p < rt_prio_count);
    if (flags & enqueue_head)
        list_add(&t->rt.list_link, &q->active_lists[p]);
    else
        list_add_tail(&t->rt.list_link, &q->active_lists[p]);
    q->active_bits[p / 32] |= 1u << (p % 32);
    t->rt.queue = q;
    q->queued_count++;
    q->task_total++;
    q->top_prio = rt_first_prio(q);
    rq->runnable_count++;
}

void rt_dequeue(run_queue* rq, task_record* t, int) {
    rt_queue* q = &rq->rt_sub;
    int p = t->priority;
    list_del_init(&t->rt.list_link);
    if (list_empty(&q->active_lists[p])) q->active_bits[p / 32] &= ~(1u << (p % 32));
    q->queued_count--;
    q->task_total--;
    q->top_prio = rt_first_prio(q);
    rq->runnable_count--;
}

void rt_requeue_tail(run_queue* rq, task_record* t) {
    if (t->queued && !list_empty(&t->rt.list_link))
        list_move_tail(&t->rt.list_link, &rq->rt_sub.active_lists[t->priority]);
}

void rt_yield(run_queue* rq) { rt_requeue_tail(rq, rq->active_task); }

void rt_preempt_check(run_queue* rq, task_record* t, int) {
    if (t->priority < rq->active_task->priority) task_resched_mark(rq->active_task);
}

task_record* rt_choose_next(run_queue* rq) {
    int p = rt_first_prio(&rq->rt_sub);
    if (p >= rt_prio_count) return nullptr;
    return list_first_entry(&rq->rt_sub.active_lists[p], task_record, rt.list_link);
}

void rt_release_prev(run_queue*, task_record*) {}

int keep_cpu(task_record* t, int, int) { return task_cpu(t); }
void tick_nothing(run_queue*, task_record*, int) {}
u32 rr_slice(run_queue*, task_record* t) { return t->sched_policy == sched_policy_rr ? 10 : 0; }

}  // namespace

constinit const sched_class_ops rt_sched_class = {
    .next_class = &fair_sched_class,
    .enqueue = rt_enqueue,
    .dequeue = rt_dequeue,
    .yield_turn = rt_yield,
    .preempt_check = rt_preempt_check,
    .choose_next = rt_choose_next,
    .release_prev = rt_release_prev,
    .choose_cpu = keep_cpu,
    .tick_hook = tick_nothing,
    .slice_length = rr_slice,
};

}  // namespace kern
