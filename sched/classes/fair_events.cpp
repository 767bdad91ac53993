// The fair class's reactions to events: wake-up preemption, the tick's end-of-slice check,
// yielding, placing a forked task, class, priority and group changes, and the precise tick
// that ends a slice exactly.
#include "base/hw.h"
#include "base/log.h"
#include "sched/core/clock.h"
#include "sched/classes/fair.h"
#include "sched/classes/task_group.h"
#include "sched/core/run_queue.h"
#include "sched/core/sched_assert.h"
#include "sched/core/tick.h"
#include "sched/classes/weights.h"

namespace kern {

namespace {

inline s64 vdiff(u64 a, u64 b) { return s64(a - b); }

int entity_depth(const fair_entity* se) {
    int d = 0;
    for (se = se->parent; se; se = se->parent) ++d;
    return d;
}

bool resched_pending(const task_record* t) { return thread_flag_test(t->stack, tif_need_resched); }

void slice_end_check(fair_queue* q, fair_entity* se, task_record* t) {
    u64 ideal = fair_slice(q->entity_count, se);
    u32 ran = u32(se->run_total_ns - se->run_total_at_pick);
    if (ran > ideal) {
        task_resched_mark(t);
        fair_buddies_clear(se);
        return;
    }
    if (ran < fair_min_slice_ns) return;
    fair_entity* left = fair_first_entity(q);
    if (!left) return;
    s64 d = vdiff(se->virtual_ns, left->virtual_ns);
    if (d > 0 && u64(d) > ideal) task_resched_mark(t);
}

}  // namespace

void fair_class_preempt_check(run_queue* rq, task_record* p, int wake_flags) {
    task_record* curr = rq->active_task;
    fair_entity* se = &curr->fair;
    fair_entity* pse = &p->fair;
    if (se == pse) return;
    bool scale = se->queue && se->queue->entity_count >= fair_latency_tasks;
    bool marked = false;
    if (sched_feature(sched_feat_next_buddy) && scale && !(wake_flags & wake_fork)) {
        fair_next_buddy_set(pse);
        marked = true;
    }
    if (resched_pending(curr)) return;
    if (curr->sched_policy == sched_policy_idle) {
        if (p->sched_policy == sched_policy_idle) return;
    } else {
        // Batch and idle-policy tasks never preempt at wake-up.
        if (p->sched_policy != sched_policy_normal) return;
        int ds = entity_depth(se), dp = entity_depth(pse);
        for (; ds > dp; --ds) se = se->parent;
        for (; dp > ds; --dp) pse = pse->parent;
        while (se && pse && se->queue != pse->queue) {
            se = se->parent;
            pse = pse->parent;
        }
        if (!se || !pse) asm volatile("ud2");
        fair_update_current(se->queue);
        if (fair_wakeup_preempt_test(se, pse) != 1) return;
        if (!marked) fair_next_buddy_set(pse);
    }
    task_resched_mark(curr);
    if (!se->on_queue || curr == rq->idle_thread) return;
    if (sched_feature(sched_feat_last_buddy) && scale && fair_entity_is_task(se)) fair_last_buddy_set(se);
}

void fair_class_tick(run_queue* rq, task_record* t, int queued) {
    for (fair_entity* se = &t->fair; se; se = se->parent) {
        fair_queue* q = se->queue;
        fair_update_current(q);
        if (q->unaccounted_run_ns > fair_share_window_ns) {
            group_load_update(q, 0);
            group_share_update(q);
        }
        if (queued) {
            task_resched_mark(t);
            continue;
        }
        if (!sched_feature(sched_feat_tick_with_precise) && rq->precise_tick_timer.state) continue;
        if (q->entity_count > 1) slice_end_check(q, se, t);
    }
}

void fair_class_yield(run_queue* rq) {
    if (rq->runnable_count == 1) return;
    task_record* curr = rq->active_task;
    fair_entity* se = &curr->fair;
    fair_buddies_clear(se);
    if (curr->sched_policy != sched_policy_batch) {
        run_queue_clock_update(rq);
        fair_update_current(se->queue);
        rq->clock_update_skip = 1;   // the switch that follows keeps this clock reading
    }
    fair_skip_buddy_set(se);
}

bool fair_class_yield_toward(run_queue* rq, task_record* t, bool) {
    if (!t->fair.on_queue) return false;
    fair_next_buddy_set(&t->fair);
    fair_class_yield(rq);
    return true;
}

void fair_class_fork(task_record* p) {
    u32 flags = irq_save();
    run_queue* rq = this_run_queue();
    spinlock_raw_acquire(&rq->lock);
    run_queue_clock_update(rq);
    task_queues_point(p, this_cpu_id());
    fair_queue* q = p->fair.queue;
    fair_entity* curr = q->current_entity;
    fair_update_current(q);
    if (curr) p->fair.virtual_ns = curr->virtual_ns;
    fair_place_entity(q, &p->fair, true);
    // The child travels as its lead over the minimum, and the minimum can jump before the child
    // is first queued: when the waiting task that held it down (left behind by a parent that ran
    // on without a preemption point) runs and leaves. A lead taken from such an over-run would
    // then put the child that far beyond its parent and its siblings. Keep at most one target
    // latency of it, or the start debit when that is larger.
    //
    //   min ... waiting ........ parent      fork: lead = parent - min
    //                            min ........ child   first enqueue: min jumped, child far out
    u64 debit_lead = sched_feature(sched_feat_new_task_debit) ? fair_virtual_slice(q, &p->fair) : 0;
    u64 lead_cap = debit_lead > fair_latency_ns ? debit_lead : fair_latency_ns;
    if (vdiff(p->fair.virtual_ns, q->min_virtual_ns) > s64(lead_cap))
        p->fair.virtual_ns = q->min_virtual_ns + lead_cap;
    if (fair_child_first && curr && vdiff(curr->virtual_ns, p->fair.virtual_ns) < 0) {
        u64 v = curr->virtual_ns;
        curr->virtual_ns = p->fair.virtual_ns;
        p->fair.virtual_ns = v;
        task_resched_mark(rq->active_task);
    }
    p->fair.virtual_ns -= q->min_virtual_ns;   // the child starts in transit
    spinlock_raw_release(&rq->lock);
    irq_restore(flags);
}

void fair_class_left(run_queue*, task_record* t) {
    fair_entity* se = &t->fair;
    if (t->queued || t->run_state == task_state_running || !se->queue) return;
    fair_place_entity(se->queue, se, false);
    se->virtual_ns -= se->queue->min_virtual_ns;
}

void fair_class_joined(run_queue* rq, task_record* t) {
    if (!t->queued) return;
    if (rq->active_task == t)
        task_resched_mark(t);
    else
        task_preempt_check(rq, t, 0);
}

void fair_class_priority_changed(run_queue* rq, task_record* t, int old_priority) {
    if (!t->queued) return;
    if (rq->active_task == t) {
        if (old_priority < t->priority) task_resched_mark(t);
    } else {
        task_preempt_check(rq, t, 0);
    }
}

void fair_class_group_moved(task_record* t, int queued) {
    bool as_queued = queued;
    if (!queued && t->fair.run_total_ns && t->run_state != task_state_waking && t->fair.queue)
        t->fair.virtual_ns -= t->fair.queue->min_virtual_ns;
    else
        as_queued = true;
    task_queues_point(t, task_cpu(t));
    if (!as_queued) t->fair.virtual_ns += t->fair.queue->min_virtual_ns;
}

u32 fair_class_slice_length(run_queue* rq, task_record* t) {
    if (!rq->fair_sub.weight) return 0;
    return u32(fair_slice(rq->fair_sub.entity_count, &t->fair) / tick_length_ns);
}

void fair_class_queue_online(run_queue*) { fair_tunables_update(); }
void fair_class_queue_offline(run_queue*) { fair_tunables_update(); }

// ---- precise preemption tick ----

bool fair_precise_tick_enabled(run_queue* rq) {
    return sched_feature(sched_feat_precise_tick) && cpu_is_online(int(rq->cpu)) &&
           precise_clock_hires_active && precise_clock_hires_active(int(rq->cpu));
}

void fair_precise_tick_start(run_queue* rq, task_record* t) {
    if (task_run_queue(t) != rq) log_printf(KERN_WARNING "precise tick for a foreign queue at %s:%d\n", __FILE__, __LINE__);
    fair_entity* se = &t->fair;
    fair_queue* q = se->queue;
    if (q->entity_count <= 1) return;
    s64 left = s64(fair_slice(q->entity_count, se)) - s64(se->run_total_ns - se->run_total_at_pick);
    if (left < 0) {
        if (rq->active_task == t) task_resched_mark(t);
        return;
    }
    if (rq->active_task != t && left < 10'000) left = 10'000;
    precise_tick_start(rq, u64(left));
}

void fair_precise_tick_update(run_queue* rq) {
    if (!fair_precise_tick_enabled(rq)) return;
    task_record* curr = rq->active_task;
    if (!curr || curr->class_ops != &fair_sched_class || !curr->fair.queue) return;
    if (curr->fair.queue->entity_count < fair_latency_tasks) fair_precise_tick_start(rq, curr);
}

}  // namespace kern
