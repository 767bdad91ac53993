// Task-group shares of the fair class: each group queue keeps a time-weighted average of its
// weight, the group's load is the sum of those averages over its CPUs, and the group's entity
// on a CPU weighs the group's share times that CPU's part of the load. Balancing scales task
// weights through the hierarchy (hier_load) to compare queues.
#include "base/sched_api.h"
#include "memory/objects/sized_alloc.h"
#include "sched/classes/fair.h"
#include "sched/rcu/rcu.h"
#include "sched/core/run_queue.h"
#include "sched/classes/task_group.h"

namespace kern {

// The averaging window of a group queue's load.
u64 fair_share_window_ns = 10'000'000;

namespace {

// Serializes changes of a group's share. It is taken before the run queue locks, which are held
// with interrupts off, where a sleeping lock could not be acquired.
sleeping_mutex group_shares_lock = SLEEPING_MUTEX_INIT(group_shares_lock);

// Marks the backward link of an unlinked queue. Whether a queue is listed is read from
// on_leaf_list, not from this value.
list_node* const leaf_poison = reinterpret_cast<list_node*>(uptr(0x200200));

u32 share_clamp(u32 s) { return s < group_share_min ? group_share_min : s > group_share_max ? group_share_max : s; }

}  // namespace

// q must be on the list, since a second call would write through leaf_poison; the callers here
// test on_leaf_list first.
void fair_leaf_unlink(fair_queue* q) {
    // Readers walking the leaf list under RCU may stand on q: its forward link stays.
    q->leaf_link.next->prev = q->leaf_link.prev;
    q->leaf_link.prev->next = q->leaf_link.next;
    q->leaf_link.prev = leaf_poison;
    q->on_leaf_list = 0;
}

// group_load_window sums time and group_load_sum sums time multiplied by weight, so their quotient
// is the average weight. Idle time grows only the window: 5 ms at weight 2048 followed by 5 ms
// idle averages 1023. group_load_share is the part of that average already added to the group's
// load_sum.
void group_load_update(fair_queue* q, int global) {
    task_group_record* g = q->owner_group;
    if (task_group_is_root(g)) return;
    const u64 w = fair_share_window_ns;
    u64 now = q->rq->task_clock_ns;
    // A clock behind the stamp (a queue stamped before its CPU's clock started) adds nothing.
    u64 d = s64(now - q->group_load_stamp) > 0 ? now - q->group_load_stamp : 0;
    // Idle at its last update and for four windows since: its history no longer counts.
    if (s64(q->group_load_stamp - q->group_load_last_busy) > 0 && now - q->group_load_last_busy > 4 * w) {
        q->group_load_window = 0;
        q->group_load_sum = 0;
        // Just under one window of time makes the present weight dominate at once: weight 1024
        // averages 1023 instead of climbing slowly from 0.
        d = w - 1;
    }
    q->group_load_stamp = now;
    q->unaccounted_run_ns = 0;
    q->group_load_window += d;
    if (q->weight) {
        q->group_load_last_busy = now;
        q->group_load_sum += d * q->weight;
    }
    if (global || q->group_load_window > w || !q->group_load_window) {
        s32 c = s32(u32(q->group_load_sum / (q->group_load_window + 1))) - s32(q->group_load_share);
        u32 size = c < 0 ? u32(-c) : u32(c);
        // Small changes stay private: every CPU's update would otherwise bounce the sum.
        if (global || size > q->group_load_share / 8) {
            // Other CPUs add to the same sum under their own queue locks, hence the atomic. Adding
            // the same c to group_load_share keeps the private record in step with what was
            // published; a negative c works through unsigned wraparound.
            __atomic_fetch_add(&g->load_sum, c, __ATOMIC_SEQ_CST);
            q->group_load_share += u32(c);
        }
    }
    // Halving both values ages the history but leaves the average nearly unchanged. A window of 35
    // ms shrinks to 17.5 and then 8.75 ms.
    while (q->group_load_window > w) {
        q->group_load_window /= 2;
        q->group_load_sum /= 2;
    }
    if (!q->current_entity && !q->entity_count && !q->group_load_sum && q->on_leaf_list) fair_leaf_unlink(q);
}

void group_share_update(fair_queue* q) {
    task_group_record* g = q->owner_group;
    if (task_group_is_root(g)) return;
    fair_entity* e = g->fair_entities[q->rq->cpu];
    if (!e) return;
    u32 load = q->weight;
    // This CPU's published average is replaced by its present weight, so a change counts before it
    // is published. With share 1024, weight 1024 here and 3072 elsewhere, the total is 4096 and
    // the entity gets 256.
    s64 total = s64(__atomic_load_n(&g->load_sum, __ATOMIC_RELAXED)) - s64(q->group_load_share) + load;
    u64 s = u64(g->share) * load;
    if (total > 0) s /= u64(total);
    if (s < group_share_min) s = group_share_min;
    if (s > g->share) s = g->share;
    fair_entity_reweight(e, u32(s));
}

void group_shares_refresh(int cpu) {
    run_queue* rq = cpu_run_queue(cpu);
    rcu_reader_enter();
    // group_load_update may unlink q during this walk. Its kept forward link and the RCU section
    // let the loop go on, so the queue lock is needed only around each update.
    for (list_node* n = rq->leaf_fair_list.next; n != &rq->leaf_fair_list; n = n->next) {
        fair_queue* q = list_entry(n, fair_queue, leaf_link);
        task_group_record* g = q->owner_group;
        if (task_group_is_root(g) || !g->fair_entities[cpu]) continue;
        u32 flags = spinlock_acquire_irqsave(&rq->lock);
        run_queue_clock_update(rq);
        // The global argument publishes even a small change, so the share computed next rests on a
        // current sum.
        group_load_update(q, 1);
        group_share_update(q);
        spinlock_release_irqrestore(&rq->lock, flags);
    }
    rcu_reader_exit();
}

// Parents must be visited before their children, because the parent's hier_load is read here. With
// a parent hier_load of 2048, a parent weight of 2047 and an entity weight of 512, the result is
// 512. The added 1 avoids dividing by zero on an empty parent queue.
int hier_load_down(task_group_record* g, void* data) {
    int cpu = *static_cast<int*>(data);
    run_queue* rq = cpu_run_queue(cpu);
    if (task_group_is_root(g)) {
        rq->fair_sub.hier_load = rq->queue_weight[0];
        return 0;
    }
    fair_queue* q = g->fair_queues[cpu];
    fair_queue* up = task_group_fair_queue(g->parent, cpu);
    q->hier_load = u32(u64(up->hier_load) * g->fair_entities[cpu]->weight / (u64(up->weight) + 1));
    return 0;
}

// Only estimates; no weight is changed. Each level works out the entity's new weight and passes
// the difference up as wl. With share 1024, weight 1024 here, 1024 elsewhere, an entity weight of
// 512 and wl and wg of 1024, fresh is 2048 * 1024 / 3072 = 682 and 170 goes up.
s32 group_weight_delta(task_group_record* g, int cpu, s32 wl, s32 wg) {
    if (task_group_is_root(g)) return wl;
    for (fair_entity* e = g->fair_entities[cpu]; e; e = e->parent) {
        fair_queue* q = e->own_queue;
        task_group_record* tg = q->owner_group;
        s64 big_w = s64(__atomic_load_n(&tg->load_sum, __ATOMIC_RELAXED)) - s64(q->group_load_share) + q->weight + wg;
        s64 w = s64(q->weight) + wl;
        s64 fresh = big_w > 0 && w < big_w ? w * s64(tg->share) / big_w : s64(tg->share);
        if (fresh < group_share_min) fresh = group_share_min;
        wl = s32(fresh - s64(e->weight));
        // wg describes the lowest group only; above it the change travels in wl alone.
        wg = 0;
    }
    return wl;
}

int task_group_shares_set(task_group_record* g, u32 share) {
    if (task_group_is_root(g) || !g->fair_entities[0]) return -einval;
    share = share_clamp(share);
    mutex_acquire(&group_shares_lock);
    if (share != g->share) {
        g->share = share;
        for (int cpu = 0; cpu < max_cpus; cpu++) {
            run_queue* rq = cpu_run_queue(cpu);
            u32 flags = spinlock_acquire_irqsave(&rq->lock);
            // Reweighting a queued entity changes the weight of the queue it sits in, so the
            // shares of the parent groups are recomputed too, from the bottom up.
            for (fair_entity* e = g->fair_entities[cpu]; e; e = e->parent) group_share_update(e->own_queue);
            spinlock_release_irqrestore(&rq->lock, flags);
        }
    }
    mutex_release(&group_shares_lock);
    return 0;
}

void fair_group_entry_init(task_group_record* g, fair_queue* q, fair_entity* e, int cpu, fair_entity* parent) {
    run_queue* rq = cpu_run_queue(cpu);
    q->owner_group = g;
    q->rq = rq;
    // With group_load_last_busy at 0, a stamp of 1 makes the queue look idle at its last update,
    // so a first update more than four windows into the clock starts a fresh average.
    q->group_load_stamp = 1;
    g->fair_queues[cpu] = q;
    g->fair_entities[cpu] = e;
    if (!e) return;
    e->queue = parent ? parent->own_queue : &rq->fair_sub;
    e->own_queue = q;
    e->weight = e->weight_inverse = 0;
    e->parent = parent;
    rbtree_clear_node(&e->tree_node);
    list_init(&e->task_link);
}

// Returns 1 on success and 0 on failure. After a failure the finished pieces stay reachable
// through g for fair_group_free; only a queue whose entity could not be allocated is freed here,
// as it is not yet in the arrays.
int fair_group_alloc(task_group_record* g, task_group_record* parent) {
    g->fair_queues = static_cast<fair_queue**>(sized_alloc(max_cpus * sizeof(fair_queue*), alloc_kernel | alloc_zero));
    g->fair_entities = static_cast<fair_entity**>(sized_alloc(max_cpus * sizeof(fair_entity*), alloc_kernel | alloc_zero));
    if (!g->fair_queues || !g->fair_entities) return 0;
    g->share = group_share_default;
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        auto* q = static_cast<fair_queue*>(sized_alloc(sizeof(fair_queue), alloc_kernel | alloc_zero));
        if (!q) return 0;
        auto* e = static_cast<fair_entity*>(sized_alloc(sizeof(fair_entity), alloc_kernel | alloc_zero));
        if (!e) {
            object_free(q);
            return 0;
        }
        fair_queue_init(q);
        fair_group_entry_init(g, q, e, cpu, task_group_is_root(parent) ? nullptr : parent->fair_entities[cpu]);
    }
    return 1;
}

void fair_group_unlink_cpu(task_group_record* g, int cpu) {
    fair_queue* q = g->fair_queues ? g->fair_queues[cpu] : nullptr;
    // This unlocked test spares the lock for unlisted queues. It is repeated under the lock
    // because group_load_update may unlink the queue in between.
    if (!q || !q->on_leaf_list) return;
    run_queue* rq = cpu_run_queue(cpu);
    u32 flags = spinlock_acquire_irqsave(&rq->lock);
    if (q->on_leaf_list) fair_leaf_unlink(q);
    spinlock_release_irqrestore(&rq->lock, flags);
}

// Accepts a partly built group, since the arrays start zeroed. It unlinks nothing, so the queues
// must already be off the leaf lists.
void fair_group_free(task_group_record* g) {
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (g->fair_queues && g->fair_queues[cpu]) object_free(g->fair_queues[cpu]);
        if (g->fair_entities && g->fair_entities[cpu]) object_free(g->fair_entities[cpu]);
    }
    if (g->fair_queues) object_free(g->fair_queues);
    if (g->fair_entities) object_free(g->fair_entities);
    g->fair_queues = nullptr;
    g->fair_entities = nullptr;
}

}  // namespace kern
