// The real-time class: FIFO and round-robin tasks and tasks boosted into the real-time range,
// most urgent priority first. One bit search over the 128-bit bitmap finds the list to run;
// bit 100 is always set as the search stop.
//
// Throttling: every charge adds run time to the queue's used_ns; once it passes budget_ns
// the queue is throttled (unless it holds boosted tasks) until the period timer takes the
// used time back by whole budgets.
#include "sched/classes/cpu_accounting.h"
#include "sched/classes/rt.h"
#include "irq_time/timers/cpu_timers.h"

#include "base/log.h"
#include "base/preempt.h"
#include "core/process/resource_limits.h"
#include "base/lib/bitmap.h"
#include "core/log/warn.h"
#include "sched/core/clock.h"
#include "sched/classes/rt_prio_map.h"
#include "sched/core/run_queue.h"
#include "sched/core/sched_assert.h"
#include "sched/core/tick.h"

namespace kern {

s32 rt_period_us = 1'000'000;
s32 rt_budget_us = 950'000;
u32 sched_started;
rt_budget_record default_rt_bandwidth;

namespace {

bool throttle_announced;

// Tasks made without fork (the boot and idle tasks, test fixtures) have a blank node.
void pushable_unlink(rt_queue* q, task_record* t) {
    if (t->pushable_node.node_link.next && prio_list_node_queued(&t->pushable_node))
        prio_list_del(&t->pushable_node, &q->pushable_list);
}

// Inline for the pick and the dequeue of every task.
inline __attribute__((always_inline)) void pushable_remove(run_queue* rq, task_record* t) {
    rt_queue* q = &rq->rt_sub;
    pushable_unlink(q, t);
    q->next_prio = prio_list_empty(&q->pushable_list) ? rt_prio_count : prio_list_first(&q->pushable_list)->prio;
}

task_record* rt_task_of(rt_entity* se) { return container_of(se, task_record, rt); }
bool rt_entity_is_task(const rt_entity* se) { return se->own_queue == nullptr; }
int rt_entity_prio(rt_entity* se) {
    return rt_entity_is_task(se) ? rt_task_of(se)->priority : se->own_queue->top_prio;
}
bool rt_entity_boosted(rt_entity* se) {
    if (rt_entity_is_task(se)) {
        task_record* t = rt_task_of(se);
        return t->priority != t->normal_priority;
    }
    return se->own_queue->boosted_count > 0;
}
bool rt_entity_queued(const rt_entity* se) { return !list_empty(&se->list_link); }

int rt_first_bit(const rt_queue* q) {
    for (int w = 0;; ++w)
        if (q->active_bits[w]) return w * 32 + __builtin_ctz(q->active_bits[w]);
}

rt_budget_record* rt_budget_of(rt_queue*) { return &default_rt_bandwidth; }

// The overload mark changes only when the migratory count or the task total crosses its
// bound; most enqueues and dequeues leave it as it is, without a call.
inline void overload_update_if_changed(rt_queue* root) {
    bool want = root->migratory_count > 0 && root->task_total > 1;
    if (want != bool(root->overload_marked)) rt_overload_update(root);
}

// The period timer runs while anything is queued: an enqueue finds it active nearly always.
// An unlocked look at the flag has the window the locked look has (the timer finds its queues
// idle, each under its run queue's lock, before it clears the flag under its own); a queue
// throttled after that restarts the timer when it is charged.
inline void period_timer_start_if_off(rt_budget_record* b) {
    if (rt_bandwidth_on() && !__atomic_load_n(&b->timer_active, __ATOMIC_RELAXED)) rt_period_timer_start(b);
}

void rt_map_level_set(run_queue* rq, int prio) {
    if (rq->is_online) rt_priority_map_set(&rt_root_of(rq)->prio_map, int(rq->cpu), prio);
}

inline __attribute__((always_inline)) void rt_entity_enqueue_one(rt_entity* se, bool head) {
    rt_queue* q = se->queue;
    run_queue* rq = q->rq;
    if (!rt_entity_is_task(se)) {
        rt_queue* own = se->own_queue;
        if ((own->throttled && !own->boosted_count) || !own->queued_count) return;
    }
    int p = rt_entity_prio(se);
    KERN_WARN_IF(p > rt_prio_count - 1);
    if (p > rt_prio_count - 1) p = rt_prio_count - 1;
    if (q->queued_count == 0) list_add(&q->leaf_link, &rq->leaf_rt_list);
    if (head)
        list_add(&se->list_link, &q->active_lists[p]);
    else
        list_add_tail(&se->list_link, &q->active_lists[p]);
    q->active_bits[p / 32] |= 1u << (p % 32);
    q->queued_count++;
    if (p < q->top_prio) {
        q->top_prio = p;
        rt_map_level_set(rq, p);
    }
    if (rt_entity_is_task(se)) {
        rt_queue* root = &rq->rt_sub;
        root->task_total++;
        if (se->allowed_count > 1) root->migratory_count++;
        overload_update_if_changed(root);
    }
    if (rt_entity_boosted(se)) q->boosted_count++;
    period_timer_start_if_off(rt_budget_of(q));
}

// Takes the entity (and, with groups, the levels above it) off the queues, top down.
inline __attribute__((always_inline)) void rt_dequeue_stack(rt_entity* se) {
    rt_entity* back = nullptr;
    for (rt_entity* e = se; e; e = e->parent) {
        e->stack_back = back;
        back = e;
    }
    for (rt_entity* e = back; e; e = e->stack_back) {
        if (!rt_entity_queued(e)) continue;
        rt_queue* q = e->queue;
        run_queue* rq = q->rq;
        int p = rt_entity_prio(e);
        KERN_WARN_IF(p > rt_prio_count - 1);
        if (p > rt_prio_count - 1) p = rt_prio_count - 1;
        list_del_init(&e->list_link);
        if (list_empty(&q->active_lists[p])) q->active_bits[p / 32] &= ~(1u << (p % 32));
        KERN_WARN_IF(q->queued_count == 0);
        q->queued_count--;
        int old_top = q->top_prio;
        if (q->queued_count == 0) {
            q->top_prio = rt_prio_count;
        } else if (p == q->top_prio) {
            q->top_prio = rt_first_bit(q);
            KERN_WARN_IF(p > q->top_prio);
        }
        if (q->top_prio != old_top) rt_map_level_set(rq, q->top_prio);
        if (rt_entity_is_task(e)) {
            rt_queue* root = &rq->rt_sub;
            root->task_total--;
            if (e->allowed_count > 1) root->migratory_count--;
            overload_update_if_changed(root);
        }
        if (rt_entity_boosted(e)) q->boosted_count--;
        KERN_WARN_IF(q->queued_count == 0 && q->boosted_count != 0);
        if (q->queued_count == 0) list_del_init(&q->leaf_link);
    }
}

void rt_entity_dequeue(rt_entity* se) {
    rt_dequeue_stack(se);
    for (rt_entity* e = se; e; e = e->parent)
        if (e->own_queue && e->own_queue->queued_count) rt_entity_enqueue_one(e, false);
}

void rt_requeue(run_queue*, task_record* t, bool head) {
    for (rt_entity* e = &t->rt; e; e = e->parent) {
        if (!rt_entity_queued(e)) continue;
        int p = rt_entity_prio(e);
        if (head)
            list_move(&e->list_link, &e->queue->active_lists[p]);
        else
            list_move_tail(&e->list_link, &e->queue->active_lists[p]);
    }
}

// ---- class slots ----

void rt_class_enqueue(run_queue* rq, task_record* t, int flags) {
    if (flags & enqueue_wakeup) t->rt.watchdog_ticks = 0;
    if (!t->rt.parent) t->rt.queue = &rq->rt_sub;   // one level until task groups exist
    if (t->rt.allowed_count <= 0) t->rt.allowed_count = cpu_mask_weight(&t->allowed_cpus);
    // A lone entity that is not queued has nothing to take off.
    if (t->rt.parent || rt_entity_queued(&t->rt)) rt_dequeue_stack(&t->rt);
    for (rt_entity* e = &t->rt; e; e = e->parent) rt_entity_enqueue_one(e, flags & enqueue_head);
    if (t != rq->active_task && t->rt.allowed_count > 1) rt_pushable_add(rq, t);
    rq->runnable_count++;
}

void rt_class_dequeue(run_queue* rq, task_record* t, int) {
    // Only a running real-time task has run time to charge.
    if (rq->active_task->class_ops == &rt_sched_class) rt_update_current(rq);
    rt_entity_dequeue(&t->rt);
    pushable_remove(rq, t);
    rq->runnable_count--;
}

void rt_class_yield(run_queue* rq) { rt_requeue(rq, rq->active_task, false); }

void rt_class_preempt_check(run_queue* rq, task_record* t, int) {
    task_record* cur = rq->active_task;
    if (t->priority < cur->priority) {
        task_resched_mark(cur);
        return;
    }
    // Equal priority: move the woken task ahead when the running one could run elsewhere but
    // the woken one could not.
    if (t->priority != cur->priority || thread_flag_test(cur->stack, tif_need_resched)) return;
    rt_prio_map* map = &rt_root_of(rq)->prio_map;
    if (cur->rt.allowed_count == 1) return;
    if (t->rt.allowed_count != 1 && rt_priority_map_find(map, t, nullptr)) return;
    if (!rt_priority_map_find(map, cur, nullptr)) return;
    rt_requeue(rq, t, true);
    task_resched_mark(cur);
}

task_record* rt_class_pick_next(run_queue* rq) {
    rt_queue* q = &rq->rt_sub;
    if (!q->queued_count || (q->throttled && !q->boosted_count)) return nullptr;
    rt_entity* se;
    for (;;) {
        int p = rt_first_bit(q);
        if (p > rt_prio_count - 1 || list_empty(&q->active_lists[p])) asm volatile("ud2");
        se = list_first_entry(&q->active_lists[p], rt_entity, list_link);
        if (rt_entity_is_task(se)) break;
        q = se->own_queue;
    }
    task_record* t = rt_task_of(se);
    t->fair.run_start_ns = rq->task_clock_ns;
    pushable_remove(rq, t);
    if (!prio_list_empty(&rq->rt_sub.pushable_list)) rq->after_switch_due = 1;
    return t;
}

void rt_class_release_prev(run_queue* rq, task_record* t) {
    rt_update_current(rq);
    if (rt_entity_queued(&t->rt) && t->rt.allowed_count > 1) rt_pushable_add(rq, t);
}

void rt_class_current_reset(run_queue* rq) {
    task_record* t = rq->active_task;
    t->fair.run_start_ns = rq->task_clock_ns;
    rt_pushable_remove(rq, t);
}

void rt_class_tick(run_queue* rq, task_record* t, int) {
    rt_update_current(rq);
    // The real-time CPU-time limit (microseconds); only the current limit exists so far, and
    // it stands for the maximum too.
    u32 lim = task_limit_current(t, resource_limit_rt_time);
    if (lim != resource_unlimited) {
        t->rt.watchdog_ticks++;
        if (t->rt.watchdog_ticks > (u64(lim) + 9'999) / 10'000) t->cpu_timer_expiry_sched = t->fair.run_total_ns;
    }
    if (t->sched_policy != sched_policy_rr) return;
    // A slice never filled (a task that just became round-robin) ends at once, not after
    // the counter wraps.
    if (t->rt.slice_ticks > 1) {
        t->rt.slice_ticks--;
        return;
    }
    t->rt.slice_ticks = rt_slice_ticks;
    for (rt_entity* e = &t->rt; e; e = e->parent) {
        if (e->list_link.next != e->list_link.prev) {   // not alone in its list
            rt_requeue(rq, t, false);
            task_resched_mark(t);
            return;
        }
    }
}

void rt_class_left(run_queue* rq, task_record* t) {
    if (t->queued && !rq->rt_sub.queued_count) rt_pull_tasks(rq);
}

void rt_class_joined(run_queue* rq, task_record* t) {
    if (!t->queued || rq->active_task == t) return;
    if (rq->rt_sub.overload_marked && rt_push_task(rq) && task_run_queue(t) != rq) return;
    if (t->priority < rq->active_task->priority) task_resched_mark(rq->active_task);
}

void rt_class_priority_changed(run_queue* rq, task_record* t, int old) {
    if (!t->queued) return;
    if (rq->active_task == t) {
        if (old < t->priority) rt_pull_tasks(rq);
        if (rq->rt_sub.top_prio < t->priority) task_resched_mark(t);
    } else if (t->priority < rq->active_task->priority) {
        task_resched_mark(rq->active_task);
    }
}

u32 rt_class_slice_length(run_queue*, task_record* t) {
    return t->sched_policy == sched_policy_rr ? rt_slice_ticks : 0;
}

void rt_class_queue_online(run_queue* rq) { rt_queue_attach(rq); }

void rt_class_queue_offline(run_queue* rq) {
    rt_queue* q = &rq->rt_sub;
    partition_root_record* root = rt_root_of(rq);
    if (q->overload_marked) {
        __atomic_fetch_sub(&root->rt_overload_count, 1, __ATOMIC_SEQ_CST);
        __atomic_fetch_and(&root->rt_overload_mask, ~(1u << rq->cpu), __ATOMIC_SEQ_CST);
    }
    spinlock_raw_acquire(&q->budget_lock);
    q->budget_ns = rt_budget_unlimited;
    spinlock_raw_release(&q->budget_lock);
    rt_priority_map_set(&root->prio_map, int(rq->cpu), -1);
}

}  // namespace

// Before this CPU's precise timers exist (early start-up) no period runs; nothing can be
// throttled before the first period timer starts.
void rt_period_timer_start(rt_budget_record* b) {
    if (!rt_bandwidth_on() || b->budget_ns == rt_budget_unlimited) return;
    if (!this_cpu(precise_cpu_bases).clock_base[precise_base_monotonic].get_time) return;
    // Run-queue locks may be held: the timer's own lock must not end in a preemption point.
    preempt_disable();
    u32 flags = irq_save();
    spinlock_raw_acquire(&b->lock);
    precise_timer* t = &b->period_timer;
    if (!t->base) {
        precise_timer_init(t, clock_id_monotonic, precise_mode_rel);
        t->routine = rt_budget_period_timer;
    }
    if (!b->timer_active) {
        b->timer_active = 1;
        period_timer_keep_running(t, s64(b->period_ns));
    }
    spinlock_raw_release(&b->lock);
    irq_restore(flags);
    preempt_enable_no_resched();
}

partition_root_record* rt_root_of(run_queue* rq) {
    return rq->domain_root ? rq->domain_root : &default_partition_root;
}

void rt_budget_record_init(rt_budget_record* b, u64 period_ns, u64 budget_ns) {
    spinlock_init(&b->lock, "rt_budget_record.lock");
    b->period_ns = period_ns;
    b->budget_ns = budget_ns;
    b->period_timer = {};  // set up on its first start, on the CPU's precise timers
    b->timer_active = 0;
}

void rt_queue_init(rt_queue* q, run_queue* rq) {
    for (auto& l : q->active_lists) list_init(&l);
    for (auto& w : q->active_bits) w = 0;
    q->active_bits[rt_prio_count / 32] |= 1u << (rt_prio_count % 32);   // search stop
    q->queued_count = q->migratory_count = q->task_total = q->boosted_count = 0;
    q->top_prio = q->next_prio = rt_prio_count;
    q->overload_marked = 0;
    q->throttled = 0;
    q->used_ns = 0;
    q->budget_ns = 0;
    prio_list_head_init(&q->pushable_list);
    spinlock_init(&q->budget_lock, "rt_queue.budget_lock");
    q->rq = rq;
    list_init(&q->leaf_link);
    q->owner_group = nullptr;
}

void rt_queue_attach(run_queue* rq) {
    rt_queue* q = &rq->rt_sub;
    partition_root_record* root = rt_root_of(rq);
    u32 bit = 1u << rq->cpu;
    __atomic_fetch_or(&root->cpu_span, bit, __ATOMIC_SEQ_CST);
    // A queue set up again (tests, a CPU brought back) leaves no stale overload mark.
    if (__atomic_fetch_and(&root->rt_overload_mask, ~bit, __ATOMIC_SEQ_CST) & bit)
        __atomic_fetch_sub(&root->rt_overload_count, 1, __ATOMIC_SEQ_CST);
    if (q->overload_marked) {
        __atomic_fetch_or(&root->rt_overload_mask, bit, __ATOMIC_SEQ_CST);
        __atomic_fetch_add(&root->rt_overload_count, 1, __ATOMIC_SEQ_CST);
    }
    spinlock_raw_acquire(&q->budget_lock);
    q->budget_ns = rt_bandwidth_on() ? u64(rt_budget_us) * 1000 : rt_budget_unlimited;
    q->used_ns = 0;
    q->throttled = 0;
    spinlock_raw_release(&q->budget_lock);
    if (!default_rt_bandwidth.period_ns)
        rt_budget_record_init(&default_rt_bandwidth, u64(rt_period_us) * 1000,
                              rt_bandwidth_on() ? u64(rt_budget_us) * 1000 : rt_budget_unlimited);
    rt_priority_map_set(&root->prio_map, int(rq->cpu), q->top_prio);
}

void rt_overload_update(rt_queue* q) {
    run_queue* rq = q->rq;
    partition_root_record* root = rt_root_of(rq);
    u32 bit = 1u << rq->cpu;
    if (q->migratory_count > 0 && q->task_total > 1) {
        if (q->overload_marked) return;
        if (rq->is_online) {
            __atomic_fetch_or(&root->rt_overload_mask, bit, __ATOMIC_SEQ_CST);
            __atomic_fetch_add(&root->rt_overload_count, 1, __ATOMIC_SEQ_CST);
        }
        q->overload_marked = 1;
    } else if (q->overload_marked) {
        if (rq->is_online) {
            __atomic_fetch_sub(&root->rt_overload_count, 1, __ATOMIC_SEQ_CST);
            __atomic_fetch_and(&root->rt_overload_mask, ~bit, __ATOMIC_SEQ_CST);
        }
        q->overload_marked = 0;
    }
}


void rt_pushable_add(run_queue* rq, task_record* t) {
    rt_queue* q = &rq->rt_sub;
    pushable_unlink(q, t);
    prio_list_node_init(&t->pushable_node, t->priority);
    prio_list_add(&t->pushable_node, &q->pushable_list);
    if (t->priority < q->next_prio) q->next_prio = t->priority;
}

void rt_pushable_remove(run_queue* rq, task_record* t) { pushable_remove(rq, t); }

// ---- charging and throttling ----

int rt_budget_borrow(rt_queue* q) {
    partition_root_record* root = rt_root_of(q->rq);
    rt_budget_record* b = rt_budget_of(q);
    u32 span = root->cpu_span;
    int n = __builtin_popcount(span);
    int borrowed = 0;
    spinlock_raw_acquire(&b->lock);
    u64 period = b->period_ns;
    for (int cpu = 0; cpu < max_cpus; ++cpu) {
        if (!(span & (1u << cpu)) || cpu == int(q->rq->cpu)) continue;
        rt_queue* r = &cpu_run_queue(cpu)->rt_sub;
        spinlock_raw_acquire(&r->budget_lock);
        s64 spare = r->budget_ns == rt_budget_unlimited ? 0 : s64(r->budget_ns - r->used_ns);
        bool full = false;
        if (spare > 0) {
            u64 share = u64(spare) / u64(n);
            if (q->budget_ns + share > period) share = period - q->budget_ns;
            r->budget_ns -= share;
            q->budget_ns += share;
            borrowed = 1;
            full = q->budget_ns == period;
        }
        spinlock_raw_release(&r->budget_lock);
        if (full) break;
    }
    spinlock_raw_release(&b->lock);
    return borrowed;
}

int rt_budget_exceeded(rt_queue* q) {
    rt_budget_record* b = rt_budget_of(q);
    if (q->throttled) return q->boosted_count ? 0 : 1;
    if (q->budget_ns >= b->period_ns) return 0;
    if (sched_feature(sched_feat_rt_borrow) && q->used_ns > q->budget_ns) {
        spinlock_raw_release(&q->budget_lock);
        rt_budget_borrow(q);
        spinlock_raw_acquire(&q->budget_lock);
    }
    if (q->budget_ns == rt_budget_unlimited || q->used_ns <= q->budget_ns) return 0;
    if (b->budget_ns) {
        q->throttled = 1;
        if (!throttle_announced) {
            throttle_announced = true;
            deferred_log_printf(KERN_WARNING "real-time tasks throttled: budget used up for this period\n");
        }
    } else {
        q->used_ns = 0;   // a group without budget that ran only while boosted
    }
    if (q->throttled && !q->boosted_count) {
        // A group's entity leaves its parent queue here once groups exist; the root queue
        // simply offers nothing until the period timer refills it.
        return 1;
    }
    return 0;
}

void rt_update_current(run_queue* rq) {
    task_record* t = rq->active_task;
    if (t->class_ops != &rt_sched_class) return;
    s64 d = s64(rq->task_clock_ns - t->fair.run_start_ns);
    if (d < 0) d = 0;
    if (u64(d) > t->fair.stats[fair_stat_max_run]) t->fair.stats[fair_stat_max_run] = u64(d);
    t->fair.run_total_ns += u64(d);
    process_cputimer_charge(t, 0, 0, u64(d));
    t->fair.run_start_ns = rq->task_clock_ns;
    cpu_accounting_charge(t, u64(d));
    if (sched_feature(sched_feat_nontask_avg)) {
        rq->nontask_time_avg += u64(d);
        nontask_time_decay(rq);
    }
    if (!rt_bandwidth_on()) return;
    for (rt_entity* e = &t->rt; e; e = e->parent) {
        rt_queue* q = e->queue;
        if (q->budget_ns == rt_budget_unlimited) continue;
        spinlock_raw_acquire(&q->budget_lock);
        q->used_ns += u64(d);
        int over = rt_budget_exceeded(q);
        bool throttled = q->throttled;
        spinlock_raw_release(&q->budget_lock);
        if (over) task_resched_mark(t);
        // A throttled queue always has a period timer coming to lift it, even when the timer
        // stopped itself just before this queue's last enqueue.
        if (throttled) rt_period_timer_start(rt_budget_of(q));
    }
}

// ---- the period timer ----

namespace {

int rt_period_work(rt_budget_record* b, u64 overruns) {
    int idle = 1, throttled = 0;
    // Every online CPU: the root group's budget covers all of them, whichever partition
    // (root domain) each one is attached to now.
    u32 span = cpu_online_word | default_partition_root.cpu_span;
    for (int cpu = 0; cpu < max_cpus; ++cpu) {
        if (!(span & (1u << cpu))) continue;
        run_queue* rq = cpu_run_queue(cpu);
        rt_queue* q = &rq->rt_sub;
        int enqueue = 0;
        u32 flags = spinlock_acquire_irqsave(&rq->lock);
        if (q->used_ns) {
            spinlock_raw_acquire(&q->budget_lock);
            if (q->throttled && sched_feature(sched_feat_rt_borrow)) {
                spinlock_raw_release(&q->budget_lock);
                rt_budget_borrow(q);
                spinlock_raw_acquire(&q->budget_lock);
            }
            u64 give = overruns * q->budget_ns;
            if (q->budget_ns && give / q->budget_ns != overruns) give = ~u64(0);   // overflow
            q->used_ns -= q->used_ns < give ? q->used_ns : give;
            if (q->throttled && q->used_ns < q->budget_ns) {
                q->throttled = 0;
                enqueue = 1;
                if (q->queued_count && rq->active_task == rq->idle_thread) rq->clock_update_skip = -1;
            }
            if (q->used_ns || q->queued_count) idle = 0;
            spinlock_raw_release(&q->budget_lock);
        } else if (q->queued_count) {
            idle = 0;
            if (!(q->throttled && !q->boosted_count)) enqueue = 1;
        }
        if (q->throttled) throttled = 1;
        if (enqueue && q->queued_count && q->top_prio < rq->active_task->priority)
            task_resched_mark(rq->active_task);
        spinlock_release_irqrestore(&rq->lock, flags);
    }
    if (!throttled && (!rt_bandwidth_on() || b->budget_ns == rt_budget_unlimited)) return 1;
    return idle;
}

}  // namespace

int rt_budget_period_run(rt_budget_record* b, s64 now) {
    precise_timer* t = &b->period_timer;
    int idle = 0;
    u32 flags = irq_save();
    spinlock_raw_acquire(&b->lock);
    for (;;) {
        u64 overruns = precise_timer_forward(t, now, s64(b->period_ns));
        if (!overruns) break;
        // The work takes run-queue locks, which are taken before this lock elsewhere.
        spinlock_raw_release(&b->lock);
        idle = rt_period_work(b, overruns);
        spinlock_raw_acquire(&b->lock);
    }
    if (idle) b->timer_active = 0;
    spinlock_raw_release(&b->lock);
    irq_restore(flags);
    return idle ? 0 : 1;
}

int rt_budget_period_timer(precise_timer* timer) {
    rt_budget_record* b = container_of(timer, rt_budget_record, period_timer);
    return rt_budget_period_run(b, timer->base->get_time()) ? precise_restart : precise_done;
}

constinit const sched_class_ops rt_sched_class = {
    .next_class = &fair_sched_class,
    .enqueue = rt_class_enqueue,
    .dequeue = rt_class_dequeue,
    .yield_turn = rt_class_yield,
    .preempt_check = rt_class_preempt_check,
    .choose_next = rt_class_pick_next,
    .release_prev = rt_class_release_prev,
    .choose_cpu = rt_class_select_cpu,
    .before_switch = rt_class_before_switch,
    .after_switch = rt_class_after_switch,
    .woken_hook = rt_class_woken,
    .allowed_cpus_changed = rt_class_allowed_cpus_changed,
    .queue_online = rt_class_queue_online,
    .queue_offline = rt_class_queue_offline,
    .current_reset = rt_class_current_reset,
    .tick_hook = rt_class_tick,
    .left_class = rt_class_left,
    .joined_class = rt_class_joined,
    .priority_changed = rt_class_priority_changed,
    .slice_length = rt_class_slice_length,
};

}  // namespace kern
