// The fair-share class: virtual-time bookkeeping, the per-queue tree, enqueue, dequeue and the
// pick with its hints. The reactions to events (wake-up preemption, tick, yield, fork, class
// changes) are in fair_events.cpp, the settings in fair_settings.cpp.
//
// Virtual times wrap; they are only ever compared through their signed difference. A task's
// virtual time is absolute while it sleeps or waits, and relative to its old queue's minimum
// while it moves between queues (migration, requeue, fork, class change):
//
//   dequeue (not sleep)  v -= min(old)     enqueue (not a plain wake-up)  v += min(new)
#include "sched/classes/cpu_accounting.h"
#include "sched/classes/fair.h"
#include "core/kernel/profiler.h"
#include "x86/task/task_arch.h"
#include "irq_time/timers/cpu_timers.h"

#include "base/hw.h"
#include "sched/core/run_queue.h"
#include "sched/core/sched_assert.h"
#include "sched/classes/task_group.h"
#include "sched/classes/weights.h"
#include "sched/core/sched_trace.h"

namespace kern {

namespace {

// The unsigned subtraction wraps and the cast restores the sign: with a = 5 and b = 2^64 - 3 the
// result is 8, so a is later. It holds while the two times are less than 2^63 apart.
inline s64 vdiff(u64 a, u64 b) { return s64(a - b); }

inline fair_entity* entity_of(rbtree_node* n) { return n ? rbtree_entry(n, fair_entity, tree_node) : nullptr; }

// Slots of an entity's stats array. The start slots hold a clock stamp while a period is open, and
// 0 means none is open.
constexpr int st_wait_start = 0, st_wait_max = 1, st_wait_count = 2, st_wait_sum = 3;
constexpr int st_iowait_count = 4, st_iowait_sum = 5;
constexpr int st_sleep_start = 6, st_sleep_max = 7, st_sleep_sum = 8;
constexpr int st_block_start = 9, st_block_max = 10;
constexpr int st_slice_max = 12;
// Slot 11 is named by a constant shared with other users of the array; if it moved, it could
// collide with a slot above.
static_assert(fair_stat_max_run == 11);

inline void raise_to(u64& slot, u64 v) {
    if (v > slot) slot = v;
}

// The candidate is the earlier of the running entity, which is kept out of the tree, and the
// leftmost waiting one. An empty queue keeps its old minimum.
void min_virtual_update(fair_queue* q) {
    bool have = false;
    u64 v = 0;
    // A current entity that has just left the queue may hold a relative time; only one still
    // on the queue counts.
    if (fair_entity* c = q->current_entity; c && c->on_queue) {
        v = c->virtual_ns;
        have = true;
    }
    if (fair_entity* l = entity_of(q->leftmost)) {
        if (!have || vdiff(l->virtual_ns, v) < 0) v = l->virtual_ns;
        have = true;
    }
    if (!have) return;
    // The minimum only moves forward. If it could fall back, times made relative to it earlier
    // would be restored at the wrong place.
    if (vdiff(v, q->min_virtual_ns) > 0) q->min_virtual_ns = v;
    // The copy is written after the value; fair_min_virtual_read loads them in the opposite order
    // and so notices an update in progress.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    q->min_virtual_copy = q->min_virtual_ns;
}

void tree_insert(fair_queue* q, fair_entity* se) {
    rbtree_node** link = &q->tree_root.node;
    rbtree_node* parent = nullptr;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        // Equal times go right, so entities with the same virtual time run in the order they were
        // inserted. A single step right also means this node is not the new leftmost.
        if (vdiff(se->virtual_ns, entity_of(parent)->virtual_ns) < 0) {
            link = &parent->left;
        } else {
            link = &parent->right;
            leftmost = false;
        }
    }
    if (leftmost) q->leftmost = &se->tree_node;
    rbtree_link_node(&se->tree_node, parent, link);
    rbtree_insert_fixup(&se->tree_node, &q->tree_root);
}

// The lines of an entity that making it current touches (its node is at its start).
void entity_prefetch(const fair_entity* se) {
    __builtin_prefetch(&se->run_start_ns, 1);
    __builtin_prefetch(&se->stats[0], 1);
    __builtin_prefetch(&se->stats[fair_stat_max_run], 1);
    __builtin_prefetch(&se->queue);
}

void tree_remove(fair_queue* q, fair_entity* se) {
    // The successor must be found before the erase, while the node is still linked.
    if (q->leftmost == &se->tree_node) {
        q->leftmost = rbtree_next(&se->tree_node);
        // The new leftmost is the likely next pick: start loading it now.
        if (q->leftmost) entity_prefetch(entity_of(q->leftmost));
    }
    rbtree_erase(&se->tree_node, &q->tree_root);
    rbtree_clear_node(&se->tree_node);
}

// A cached inverse of 0 means stale, so each weight change clears it. The run queue's total takes
// top-level entities alone; adding the members of groups too would count their weight twice.
void account_add(fair_queue* q, fair_entity* se) {
    q->weight += se->weight;
    q->weight_inverse = 0;
    if (!se->parent) {
        q->rq->queue_weight[0] += se->weight;
        q->rq->queue_weight[1] = 0;
    }
    if (fair_entity_is_task(se)) list_add(&se->task_link, &q->rq->fair_task_list);
    q->entity_count++;
}

void account_remove(fair_queue* q, fair_entity* se) {
    q->weight -= se->weight;
    q->weight_inverse = 0;
    if (!se->parent) {
        q->rq->queue_weight[0] -= se->weight;
        q->rq->queue_weight[1] = 0;
    }
    if (fair_entity_is_task(se)) list_del_init(&se->task_link);
    q->entity_count--;
}

// Counts how often an entity is queued more than three latency periods from the minimum, on either
// side.
void spread_check(fair_queue* q, fair_entity* se) {
    s64 d = vdiff(se->virtual_ns, q->min_virtual_ns);
    if (d < 0) d = -d;
    if (u64(d) > 3ull * fair_latency_ns) q->spread_count++;
}

void wait_end(fair_queue* q, fair_entity* se) {
    u64* st = se->stats;
    // Without a stamp, subtracting would record the whole clock value as waiting time.
    if (!st[st_wait_start]) return;
    u64 w = q->rq->clock_ns - st[st_wait_start];
    raise_to(st[st_wait_max], w);
    st[st_wait_count]++;
    st[st_wait_sum] += w;
    if (fair_entity_is_task(se)) tracepoint_fire(tracepoint_sched_stat_wait, fair_task_of(se), w);
    st[st_wait_start] = 0;
}

// A sleep may be stamped with one CPU's clock and ended with another's that lags behind, so a
// negative span becomes 0 rather than a huge unsigned value.
u64 elapsed_since(u64 now, u64 start) {
    s64 d = vdiff(now, start);
    return d < 0 ? 0 : u64(d);
}

// For task entities only, since it converts the entity to its task. Blocked time is added to the
// sleep sum as well, and I/O wait is counted as a part of blocked time.
void sleep_statistics_end(fair_queue* q, fair_entity* se) {
    u64* st = se->stats;
    u64 now = q->rq->clock_ns;
    if (st[st_sleep_start]) {
        u64 d = elapsed_since(now, st[st_sleep_start]);
        raise_to(st[st_sleep_max], d);
        st[st_sleep_sum] += d;
        st[st_sleep_start] = 0;
        tracepoint_fire(tracepoint_sched_stat_sleep, fair_task_of(se), d);
    }
    if (st[st_block_start]) {
        u64 d = elapsed_since(now, st[st_block_start]);
        raise_to(st[st_block_max], d);
        st[st_sleep_sum] += d;
        st[st_block_start] = 0;
        if (fair_task_of(se)->task_bits & task_bit_in_io_wait) {
            st[st_iowait_sum] += d;
            st[st_iowait_count]++;
            tracepoint_fire(tracepoint_sched_stat_iowait, fair_task_of(se), d);
        }
        tracepoint_fire(tracepoint_sched_stat_blocked, fair_task_of(se), d);
        // The shift turns nanoseconds into units of about a millisecond (2^20 ns): 5,000,000 ns
        // gives 4 hits, and anything under 1,048,576 ns gives none.
        if (kern_unlikely(__atomic_load_n(&profiling_mode, __ATOMIC_RELAXED) == profile_mode_sleep))
            profile_hit_record(profile_mode_sleep, task_wait_channel(fair_task_of(se)), u32(d >> 20));
    }
}

void enqueue_entity(fair_queue* q, fair_entity* se, int flags) {
    bool plain_wake = (flags & enqueue_wakeup) && !(flags & enqueue_waking);
    // Must come before the current entity is charged: that charge can raise the minimum, which
    // would put the arriving entity further back than its relative time says.
    if (!plain_wake) se->virtual_ns += q->min_virtual_ns;
    fair_update_current(q);
    group_load_update(q, 0);
    account_add(q, se);
    group_share_update(q);
    if (flags & enqueue_wakeup) {
        // Placement may change the virtual time, which is the tree's key, so it has to be finished
        // before the insertion below.
        fair_place_entity(q, se, false);
        if (fair_entity_is_task(se)) sleep_statistics_end(q, se);
    }
    // The running entity can be enqueued again, for example on a class change; it counts in the
    // queue's weight but stays out of the tree and is not waiting.
    bool current = se == q->current_entity;
    if (!current) se->stats[st_wait_start] = q->rq->clock_ns;
    spread_check(q, se);
    if (!current) tree_insert(q, se);
    se->on_queue = 1;
    // The flag keeps a queue that empties and fills again from being linked twice.
    if (q->entity_count == 1 && !q->on_leaf_list) {
        list_add_tail(&q->leaf_link, &q->rq->leaf_fair_list);
        q->on_leaf_list = 1;
    }
    // dequeue_entity has no matching decrement: fair_class_dequeue does it for the levels it
    // removes, and levels_above_update for the rest.
    q->task_count++;
}

void dequeue_entity(fair_queue* q, fair_entity* se, bool sleep) {
    fair_update_current(q);
    bool current = se == q->current_entity;
    if (!current) wait_end(q, se);
    if (sleep && fair_entity_is_task(se)) {
        s32 state = fair_task_of(se)->run_state;
        if (state & task_state_interruptible) se->stats[st_sleep_start] = q->rq->clock_ns;
        if (state & task_state_uninterruptible) se->stats[st_block_start] = q->rq->clock_ns;
    }
    fair_buddies_clear(se);
    if (!current) tree_remove(q, se);
    se->on_queue = 0;
    group_load_update(q, 0);
    account_remove(q, se);
    // Subtracted after the current entity's charge but before the minimum moves on. With the
    // minimum and this entity at 100 and the next at 150, it leaves with 0; after the update it
    // would leave with -50. A sleeper keeps its absolute time for fair_place_entity to judge on
    // waking.
    if (!sleep) se->virtual_ns -= q->min_virtual_ns;
    min_virtual_update(q);
    group_share_update(q);
}

// The levels above the ones a task's enqueue or dequeue changed: their weights still move.
void levels_above_update(fair_entity* se, int count) {
    for (; se; se = se->parent) {
        fair_queue* q = se->queue;
        q->task_count += u32(count);
        group_load_update(q, 0);
        group_share_update(q);
    }
}

void entity_set_current(fair_queue* q, fair_entity* se) {
    // An entity on the queue must be in the tree here, as after fair_class_release_prev; the tree
    // then holds just the waiting entities.
    if (se->on_queue) {
        wait_end(q, se);
        tree_remove(q, se);
    }
    se->run_start_ns = q->rq->task_clock_ns;
    q->current_entity = se;
    // Records the length of the previous turn, measured between two picks. It counts only when the
    // CPU's total weight is at least twice the entity's, so that a long run without real
    // competition does not set the maximum.
    if (q->rq->queue_weight[0] >= 2 * se->weight)
        raise_to(se->stats[st_slice_max], se->run_total_ns - se->run_total_at_pick);
    se->run_total_at_pick = se->run_total_ns;
}

// Hints bend the order only within the wake-up granularity. The skip hint passes over the leftmost
// for its successor, then the last buddy and finally the next buddy may override, so the next
// buddy wins when several qualify. The chosen entity's own hints are used up.
fair_entity* pick_entity(fair_queue* q) {
    fair_entity* left = fair_first_entity(q);
    // The previous entity must have been put back first: a queue whose one entity is still current
    // has a nonzero count but an empty tree.
    sched_assert(left);
    fair_entity* choice = left;
    if (q->skip_buddy == choice) {
        fair_entity* second = entity_of(rbtree_next(&left->tree_node));
        if (second && fair_wakeup_preempt_test(second, left) < 1) choice = second;
    }
    if (q->last_buddy && fair_wakeup_preempt_test(q->last_buddy, left) < 1) choice = q->last_buddy;
    if (q->next_buddy && fair_wakeup_preempt_test(q->next_buddy, left) < 1) choice = q->next_buddy;
    fair_buddies_clear(choice);
    return choice;
}

// ---- class slots kept here ----

void fair_class_enqueue(run_queue* rq, task_record* t, int flags) {
    fair_entity* se = &t->fair;
    if (!se->queue) task_queues_point(t, int(rq->cpu));   // a task that never had a CPU set
    // Stops at the first ancestor already queued, because a group is queued once however many
    // members it has.
    for (; se && !se->on_queue; se = se->parent) {
        enqueue_entity(se->queue, se, flags);
        // Ancestors are enqueued as plain wake-ups since an emptied group was dequeued as a
        // sleeper and kept its absolute virtual time.
        flags = enqueue_wakeup;
    }
    levels_above_update(se, 1);
    rq->runnable_count++;
    fair_precise_tick_update(rq);
}

void fair_class_dequeue(run_queue* rq, task_record* t, int flags) {
    bool sleep = flags & dequeue_sleep;
    fair_entity* se = &t->fair;
    while (se) {
        fair_queue* q = se->queue;
        dequeue_entity(q, se, sleep);
        q->task_count--;
        fair_entity* up = se->parent;
        // Weight left over means the group still has members, so its entity stays queued in the
        // level above.
        if (q->weight) {
            // Hints that the next pick should come from the same group, which still has others
            // ready to run.
            if (sleep && up) fair_next_buddy_set(up);
            se = up;
            break;
        }
        sleep = true;
        se = up;
    }
    levels_above_update(se, -1);
    rq->runnable_count--;
    fair_precise_tick_update(rq);
}

task_record* fair_class_pick_next(run_queue* rq) {
    fair_queue* q = &rq->fair_sub;
    if (!q->entity_count) return nullptr;
    fair_entity* se;
    // Goes down one level per turn until the entity owns no queue and so is a task. A queued group
    // has at least one member, so the lower queues are not empty.
    do {
        se = pick_entity(q);
        entity_set_current(q, se);
        q = se->own_queue;
    } while (q);
    task_record* t = fair_task_of(se);
    if (fair_precise_tick_enabled(rq)) fair_precise_tick_start(rq, t);
    return t;
}

void fair_class_release_prev(run_queue* rq, task_record* t) {
    for (fair_entity* se = &t->fair; se; se = se->parent) {
        fair_queue* q = se->queue;
        // Only the entity this level runs goes back into the tree.
        if (q->current_entity != se) continue;
        if (se->on_queue) {
            // Charged before the insertion, because changing virtual_ns inside the tree would
            // break its order. A task that has gone to sleep is not on the queue and is only
            // dropped as current.
            fair_update_current(q);
            spread_check(q, se);
            se->stats[st_wait_start] = rq->clock_ns;
            tree_insert(q, se);
        }
        q->current_entity = nullptr;
    }
}

// Makes the active task current again at every level, taking its queued entities out of the tree
// and restarting their run clocks so that earlier time is not charged.
void fair_class_current_reset(run_queue* rq) {
    for (fair_entity* se = &rq->active_task->fair; se; se = se->parent) entity_set_current(se->queue, se);
}

// Makes the time relative before a CPU is settled; enqueue_waking later adds the minimum of the
// queue it lands on. The old queue may belong to another CPU, hence the lock-free read of its
// minimum.
void fair_class_waking(task_record* t) {
    if (t->fair.queue) t->fair.virtual_ns -= fair_min_virtual_read(t->fair.queue);
}

}  // namespace

// ---- shared operations ----

u32 fair_weighted_delta(u32 delta, u32 weight, fair_weight_record* rec) {
    u64 t = weight > 1 ? u64(delta) * weight : u64(delta);
    if (!rec->weight_inverse) {
        // 2^32 / weight; weights 0 and 1 would not fit and take the largest inverse.
        rec->weight_inverse = rec->weight > 1 ? u32((u64(1) << 32) / rec->weight) : 0xffffffffu;
    }
    u64 inv = rec->weight_inverse;
    u64 r;
    if (!(t >> 32)) {
        r = (t * inv + 0x80000000ull) >> 32;
    } else {
        // Shifts 16 bits before the multiplication and 16 after, so the product usually fits. For
        // delta 6,000,000 with the same weights, t is 6,144,000,000, t2 is 93,750 and the result
        // 3,000,000. A product that still overflows yields the cap.
        u64 t2 = (t + 0x8000) >> 16;
        u64 p;
        if (__builtin_mul_overflow(t2, inv, &p) || __builtin_add_overflow(p, 0x8000ull, &p)) return 0x7fffffff;
        r = p >> 16;
    }
    return r > 0x7fffffff ? 0x7fffffffu : u32(r);
}

// At the unit weight virtual time equals real time; an entity of twice that weight ages half as
// fast and so gets twice the CPU. The scaled path narrows delta to 32 bits.
u64 fair_virtual_delta(u64 delta, fair_entity* se) {
    if (se->weight != weight_unit) return fair_weighted_delta(u32(delta), weight_unit, weight_record_of(se));
    return delta;
}

void fair_entity_reweight(fair_entity* se, u32 weight) {
    fair_queue* q = se->queue;
    if (se->on_queue) {
        // Time already run must be charged at the old weight before it changes.
        if (q->current_entity == se) fair_update_current(q);
        account_remove(q, se);
    }
    se->weight = weight;
    se->weight_inverse = 0;
    if (se->on_queue) account_add(q, se);
}

void fair_queue_init(fair_queue* q) {
    q->tree_root.node = nullptr;
    q->leftmost = nullptr;
    // Value and copy must start equal, or fair_min_virtual_read would spin until the first update.
    q->min_virtual_ns = q->min_virtual_copy = fair_min_virtual_start;
    list_init(&q->leaf_link);
}

// Valid for task entities alone; for a group's entity the subtraction points at no task.
task_record* fair_task_of(fair_entity* se) { return reinterpret_cast<task_record*>(reinterpret_cast<char*>(se) - offsetof(task_record, fair)); }

// Reads another CPU's minimum without its lock. The copy is loaded first and the value second, and
// a mismatch means an update was under way, so it tries again. This matters where a 64-bit load
// takes two halves.
u64 fair_min_virtual_read(const fair_queue* q) {
    for (;;) {
        u64 copy = *static_cast<const volatile u64*>(&q->min_virtual_copy);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        u64 v = *static_cast<const volatile u64*>(&q->min_virtual_ns);
        if (v == copy) return v;
        cpu_relax();
    }
}

void fair_update_current(fair_queue* q) {
    fair_entity* c = q->current_entity;
    if (!c) return;
    u64 now = q->rq->task_clock_ns;
    u32 d = u32(now - c->run_start_ns);
    // Several callers may update at the same clock reading; the repeats end here and charge
    // nothing.
    if (!d) return;
    raise_to(c->stats[fair_stat_max_run], d);
    c->run_total_ns += d;
    q->run_clock_ns += d;
    c->virtual_ns += fair_virtual_delta(d, c);
    min_virtual_update(q);
    q->unaccounted_run_ns += d;
    c->run_start_ns = now;
    // Each level has its own current entity, so charging the task's CPU time only at the task
    // level keeps it from being counted once per group.
    if (fair_entity_is_task(c)) {
        tracepoint_fire(tracepoint_sched_stat_runtime, fair_task_of(c), u64(d), c->virtual_ns);
        q->rq->queue_cpu_time += d;
        cpu_accounting_charge(fair_task_of(c), d);
        process_cputimer_charge(fair_task_of(c), 0, 0, d);
    }
}

// The period is the latency target while few entities compete, and grows with their number beyond
// that so that no share becomes too thin. It is then cut by the entity's part of the weight at
// each level up to the top.
u64 fair_slice(u32 n, fair_entity* se) {
    u64 count = se->on_queue ? n : u64(n) + 1;
    u64 slice = count > fair_latency_tasks ? count * fair_min_slice_ns : fair_latency_ns;
    for (fair_entity* s = se; s; s = s->parent) {
        fair_queue* q = s->queue;
        // An entity not yet queued is measured as if it had joined: weight 1024 beside a queue of
        // 1024 gets 1024/2048, half the period. The temporary record leaves the queue's cached
        // inverse untouched.
        fair_weight_record rec{q->weight + s->weight, 0};
        fair_weight_record* r = s->on_queue ? weight_record_of(q) : &rec;
        slice = fair_weighted_delta(u32(slice), s->weight, r);
    }
    return slice;
}

u64 fair_virtual_slice(fair_queue* q, fair_entity* se) {
    return fair_virtual_delta(fair_slice(q->entity_count, se), se);
}

fair_entity* fair_first_entity(fair_queue* q) { return entity_of(q->leftmost); }
fair_entity* fair_last_entity(fair_queue* q) { return entity_of(rbtree_last(&q->tree_root)); }

// A new task may start one virtual slice behind the minimum, so that forking gains no extra turn;
// a sleeper gets a limited credit before it.
void fair_place_entity(fair_queue* q, fair_entity* se, bool initial) {
    u64 target = q->min_virtual_ns;
    if (initial) {
        if (sched_feature(sched_feat_new_task_debit)) target += fair_virtual_slice(q, se);
    } else {
        u64 credit = fair_latency_ns;
        if (sched_feature(sched_feat_half_sleeper_credit)) credit >>= 1;
        target -= credit;
    }
    // Time is only moved forward, so a short sleep gains nothing. With a minimum of 100 and a
    // credit of 30, a sleeper at 20 moves to 70 while one at 90 stays.
    if (vdiff(target, se->virtual_ns) > 0) se->virtual_ns = target;
}

static bool idle_policy_task(fair_entity* se) {
    return fair_entity_is_task(se) && fair_task_of(se)->sched_policy == sched_policy_idle;
}

void fair_next_buddy_set(fair_entity* se) {
    if (idle_policy_task(se)) return;
    // Set at every level, because the pick starts from the top and would otherwise not reach the
    // task's group.
    for (; se; se = se->parent) se->queue->next_buddy = se;
}
void fair_last_buddy_set(fair_entity* se) {
    if (idle_policy_task(se)) return;
    for (; se; se = se->parent) se->queue->last_buddy = se;
}
void fair_skip_buddy_set(fair_entity* se) {
    for (; se; se = se->parent) se->queue->skip_buddy = se;
}

// Climbs only while the hint at each level still names this path; a hint above that was since
// given to another group is kept.
void fair_buddies_clear(fair_entity* se) {
    if (se->queue->last_buddy == se)
        for (fair_entity* s = se; s && s->queue->last_buddy == s; s = s->parent) s->queue->last_buddy = nullptr;
    if (se->queue->next_buddy == se)
        for (fair_entity* s = se; s && s->queue->next_buddy == s; s = s->parent) s->queue->next_buddy = nullptr;
    if (se->queue->skip_buddy == se)
        for (fair_entity* s = se; s && s->queue->skip_buddy == s; s = s->parent) s->queue->skip_buddy = nullptr;
}

// Returns -1 when curr is not ahead of other, 0 when ahead by no more than the granularity, and 1
// beyond it. The granularity is scaled by other's weight: at twice the unit weight it is halved,
// so heavier entities preempt sooner.
int fair_wakeup_preempt_test(fair_entity* curr, fair_entity* other) {
    s64 d = vdiff(curr->virtual_ns, other->virtual_ns);
    if (d <= 0) return -1;
    u64 g = fair_wakeup_gran_ns;
    if (other->weight != weight_unit) g = fair_virtual_delta(g, other);
    return u64(d) > g ? 1 : 0;
}

// The idle class follows in the chain of classes. The table is constant-initialized, so it is
// ready before any constructor runs.
constinit const sched_class_ops fair_sched_class = {
    .next_class = &idle_sched_class,
    .enqueue = fair_class_enqueue,
    .dequeue = fair_class_dequeue,
    .yield_turn = fair_class_yield,
    .yield_toward = fair_class_yield_toward,
    .preempt_check = fair_class_preempt_check,
    .choose_next = fair_class_pick_next,
    .release_prev = fair_class_release_prev,
    .choose_cpu = fair_class_choose_cpu,
    .waking_hook = fair_class_waking,
    .queue_online = fair_class_queue_online,
    .queue_offline = fair_class_queue_offline,
    .current_reset = fair_class_current_reset,
    .tick_hook = fair_class_tick,
    .fork_hook = fair_class_fork,
    .left_class = fair_class_left,
    .joined_class = fair_class_joined,
    .priority_changed = fair_class_priority_changed,
    .slice_length = fair_class_slice_length,
    .group_moved = fair_class_group_moved,
};

}  // namespace kern
