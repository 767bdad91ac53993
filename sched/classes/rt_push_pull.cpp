// Spreading real-time work over the CPUs: a CPU with surplus real-time tasks pushes them to
// CPUs running less urgent work (found in the priority map), a CPU that drops to less urgent
// work pulls from overloaded CPUs, and a waking task is placed where it can run at once.
// Two run queues are always locked in address order, so both moves check the task again
// once both locks are held.
#include "base/hw.h"
#include "base/lib/bitmap.h"
#include "core/log/warn.h"
#include "core/process/task_life.h"
#include "sched/classes/rt.h"
#include "sched/classes/rt_prio_map.h"
#include "sched/core/run_queue.h"

namespace kern {

namespace {

// Each CPU's scratch mask for rt_lowest_rq_find. The caller must stay on its CPU until that search
// returns, or another search could overwrite the mask.
KERN_PERCPU(cpu_mask, rt_lowest_scratch);

// Bounds the retries when a chosen target turns out, once locked, to be running work too urgent
// for the task.
constexpr int push_tries = 3;

bool task_is_rt(const task_record* t) { return t->priority < rt_prio_count; }

task_record* pushable_first(run_queue* rq) {
    prio_list_head* h = &rq->rt_sub.pushable_list;
    if (prio_list_empty(h)) return nullptr;
    return container_of(prio_list_first(h), task_record, pushable_node);
}

// Releases `held` and takes both locks in address order.
void double_lock_from(run_queue* held, run_queue* other) {
    // The queues must differ, since equal pointers would take one lock twice. When held has the
    // lower address it stays locked throughout. Otherwise it is released for a moment, and
    // anything read from it earlier may be stale.
    if (held < other) {
        spinlock_raw_acquire(&other->lock);
        return;
    }
    spinlock_raw_release(&held->lock);
    spinlock_raw_acquire(&other->lock);
    spinlock_raw_acquire(&held->lock);
}

// Both queue locks are held. The CPU is changed between dequeue and enqueue, so the task is on
// neither queue while its CPU number changes.
void move_queued_task(run_queue* src, task_record* t, run_queue* dst) {
    task_dequeue(src, t, 0);
    task_cpu_set(t, int(dst->cpu));
    task_enqueue(dst, t, 0);
}

// A locked target for the candidate, or null.
run_queue* find_lock_lowest(task_record* t, run_queue* rq) {
    for (int tries = 0; tries < push_tries; ++tries) {
        int cpu = rt_lowest_rq_find(t);
        // The task's own CPU as the answer means there is no better place, so nothing is pushed.
        if (cpu < 0 || cpu == int(rq->cpu)) return nullptr;
        run_queue* target = cpu_run_queue(cpu);
        double_lock_from(rq, target);
        // While rq was unlocked the task may have moved, started running, left the queue or lost
        // the right to use this CPU. On failure only the target is unlocked, and the caller still
        // holds rq.
        if (task_run_queue(t) != rq || !cpu_mask_test(cpu, &t->allowed_cpus) || rq->active_task == t ||
            !t->queued) {
            spinlock_raw_release(&target->lock);
            return nullptr;
        }
        // The map was read without the target's lock. A lower number is more urgent: a task at 40
        // accepts a target whose top is 60, but a top of 30 leads to another search.
        if (target->rt_sub.top_prio > t->priority) return target;
        spinlock_raw_release(&target->lock);
    }
    return nullptr;
}

}  // namespace

void run_queue_double_lock(run_queue* a, run_queue* b) {
    // One queue passed twice is locked once, and run_queue_double_unlock makes the same
    // distinction.
    if (a == b) {
        spinlock_raw_acquire(&a->lock);
    } else if (a < b) {
        spinlock_raw_acquire(&a->lock);
        spinlock_raw_acquire(&b->lock);
    } else {
        spinlock_raw_acquire(&b->lock);
        spinlock_raw_acquire(&a->lock);
    }
}

void run_queue_double_unlock(run_queue* a, run_queue* b) {
    spinlock_raw_release(&a->lock);
    if (a != b) spinlock_raw_release(&b->lock);
}

// The answer is only a hint, because no target lock is held. The order of preference is the task's
// own CPU, then the executing one, then the first in the mask.
int rt_lowest_rq_find(task_record* t) {
    cpu_mask* mask = this_cpu_ptr(&rt_lowest_scratch);
    if (t->rt.allowed_count == 1) return -1;
    if (!rt_priority_map_find(&rt_root_of(task_run_queue(t))->prio_map, t, mask)) return -1;
    int cpu = task_cpu(t);
    if (cpu_mask_test(cpu, mask)) return cpu;
    // One partition over all CPUs: the executing CPU when it qualifies, else any.
    int self = this_cpu_id();
    if (cpu_mask_test(self, mask)) return self;
    int any = cpu_mask_first(mask);
    return any < max_cpus ? any : -1;
}

// Returns 1 after moving one task and 0 when there is nothing more to do. rq->lock is held on
// entry and return but may be dropped in between.
int rt_push_task(run_queue* rq) {
    if (!rq->rt_sub.overload_marked) return 0;
    task_record* next = pushable_first(rq);
    if (!next) return 0;
    // A pushable task must be queued here, not running, real-time and allowed on several CPUs.
    // Anything else means corrupt bookkeeping and traps.
    if (task_run_queue(next) != rq || next == rq->active_task || next->rt.allowed_count <= 1 ||
        !next->queued || !task_is_rt(next))
        asm volatile("ud2");
    for (;;) {
        if (KERN_WARN_IF(next == rq->active_task)) return 0;
        // A task at 20 waiting behind a running one at 50 should preempt it here, not migrate.
        if (next->priority < rq->active_task->priority) {
            task_resched_mark(rq->active_task);
            return 0;
        }
        // find_lock_lowest may release rq->lock, and the reference keeps the record valid for the
        // checks that follow.
        task_record_get(next);
        run_queue* target = find_lock_lowest(next, rq);
        if (target) {
            move_queued_task(rq, next, target);
            task_resched_mark(target->active_task);
            spinlock_raw_release(&target->lock);
            task_record_put(next);
            return 1;
        }
        task_record* t = pushable_first(rq);
        // If the same task is still first, no CPU would take it; if the list is empty, nothing is
        // left. Otherwise the queue changed meanwhile and the new first task gets its turn.
        if ((task_run_queue(next) == rq && t == next) || !t) {
            task_record_put(next);
            return 0;
        }
        task_record_put(next);
        next = t;
    }
}

void rt_push_all(run_queue* rq) {
    while (rt_push_task(rq)) {
    }
}

// Returns 1 if at least one task was moved here. The caller holds rq->lock, which may be dropped
// while a source is being locked.
int rt_pull_tasks(run_queue* rq) {
    partition_root_record* root = rt_root_of(rq);
    if (!__atomic_load_n(&root->rt_overload_count, __ATOMIC_ACQUIRE)) return 0;
    int pulled = 0;
    int self = int(rq->cpu);
    u32 mask = __atomic_load_n(&root->rt_overload_mask, __ATOMIC_ACQUIRE);
    for (int cpu = 0; cpu < max_cpus; ++cpu) {
        if (!(mask & (1u << cpu)) || cpu == self) continue;
        run_queue* src = cpu_run_queue(cpu);
        // An unlocked early test that avoids taking a lock for work no more urgent than what is
        // queued here. Equal priority does not qualify.
        if (src->rt_sub.next_prio >= rq->rt_sub.top_prio) continue;
        double_lock_from(rq, src);
        task_record* best = nullptr;
        if (src->rt_sub.queued_count > 1) {
            rt_queue* q = &src->rt_sub;
            int limit = rt_prio_count;
            // Scanning upward finds the most urgent movable task first. Priority 37 is bit 5 of
            // word 1.
            for (int p = 0; p < limit; ++p) {
                if (!(q->active_bits[p / 32] & (1u << (p % 32)))) continue;
                list_for_each(pos, &q->active_lists[p]) {
                    rt_entity* se = list_entry(pos, rt_entity, list_link);
                    // An entity with its own queue stands for a group and is not embedded in a
                    // task record, so container_of would give a bogus pointer.
                    if (se->own_queue) continue;
                    task_record* t = container_of(se, task_record, rt);
                    if (t != src->active_task && cpu_mask_test(self, &t->allowed_cpus) &&
                        t->rt.allowed_count > 1) {
                        best = t;
                        break;
                    }
                }
                if (best) break;
            }
        }
        // Tested again under both locks, because rq may have changed while it was unlocked.
        if (best && best->priority < rq->rt_sub.top_prio) {
            KERN_WARN_IF(best == src->active_task || !best->queued);
            // A task more urgent than the one running on the source is left for the source to
            // switch to. With 30 running there, a task at 40 is moved but one at 20 stays.
            if (best->priority >= src->active_task->priority) {
                move_queued_task(src, best, rq);
                pulled = 1;
            }
        }
        spinlock_raw_release(&src->lock);
    }
    return pulled;
}

int rt_class_select_cpu(task_record* t, int balance_kind, int) {
    int cpu = task_cpu(t);
    if (t->rt.allowed_count <= 1 || !(balance_kind & (balance_wake | balance_fork))) return cpu;
    task_record* cur = __atomic_load_n(&cpu_run_queue(cpu)->active_task, __ATOMIC_ACQUIRE);
    // A search is worthwhile if the running real-time task is pinned, or at least as urgent as t.
    // With t at 30 and a movable task at 50 running, t stays and can preempt it.
    if (cur && task_is_rt(cur) && (cur->rt.allowed_count < 2 || cur->priority <= t->priority)) {
        int target = rt_lowest_rq_find(t);
        if (target >= 0) return target;
    }
    return cpu;
}

void rt_class_before_switch(run_queue* rq, task_record* prev) {
    // With prev at 20 and the best remaining work at 45, this CPU is becoming less urgent, so it
    // looks for tasks elsewhere.
    if (rq->rt_sub.top_prio > prev->priority) rt_pull_tasks(rq);
}

void rt_class_after_switch(run_queue* rq) { rt_push_all(rq); }

void rt_class_woken(run_queue* rq, task_record* t) {
    task_record* cur = rq->active_task;
    if (t == cur || thread_flag_test(cur->stack, tif_need_resched)) return;
    if (prio_list_empty(&rq->rt_sub.pushable_list) || t->rt.allowed_count <= 1 || !task_is_rt(cur)) return;
    // A running task that is pinned or at least as urgent keeps t waiting, so the surplus is
    // pushed away.
    if (cur->rt.allowed_count < 2 || cur->priority <= t->priority) rt_push_all(rq);
}

// t->rt.allowed_count must still hold the old count, as the transitions are found by comparing it
// with the new weight.
void rt_class_allowed_cpus_changed(task_record* t, const cpu_mask* mask) {
    if (!task_is_rt(t)) asm volatile("ud2");
    int weight = cpu_mask_weight(mask);
    if (!t->queued || weight == t->rt.allowed_count) return;
    run_queue* rq = task_run_queue(t);
    // A running task is not on the pushable list, so only a waiting one is relisted. Going from 4
    // CPUs to 1 removes it, and from 1 to 3 adds it.
    if (rq->active_task != t) {
        if (t->rt.allowed_count > 1) rt_pushable_remove(rq, t);
        if (weight > 1) rt_pushable_add(rq, t);
    }
    rt_queue* q = &rq->rt_sub;
    // The count changes only when crossing between one CPU and several; going from 3 to 2 leaves
    // it alone.
    if (t->rt.allowed_count <= 1 && weight > 1) {
        q->migratory_count++;
    } else if (t->rt.allowed_count > 1 && weight <= 1) {
        if (!q->migratory_count) asm volatile("ud2");
        q->migratory_count--;
    }
    rt_overload_update(q);
}

}  // namespace kern
