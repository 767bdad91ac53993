// Task groups: creation, the tree and its walk, moving tasks between groups, and the limits on
// real-time bandwidth (each group's and the global ones) with their check over the whole tree.
#include "sched/classes/task_group.h"

#include "base/log.h"
#include "base/sched_api.h"
#include "core/kernel/setting.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "sched/classes/auto_group.h"
#include "sched/classes/cpu_group.h"
#include "sched/classes/fair.h"
#include "sched/classes/policy.h"
#include "sched/rcu/rcu.h"
#include "sched/core/run_queue.h"

namespace kern {

list_node task_group_list = {&task_group_root.all_link, &task_group_root.all_link};
task_group_record task_group_root = {
    .state = {},
    .fair_entities = nullptr,
    .fair_queues = nullptr,
    .share = group_share_default,
    .load_sum = 0,
    .rt_entities = nullptr,
    .rt_queues = nullptr,
    .bandwidth = {},
    .rcu = {},
    .all_link = {&task_group_list, &task_group_list},
    .parent = nullptr,
    .sibling_link = {&task_group_root.sibling_link, &task_group_root.sibling_link},
    .children = {&task_group_root.children, &task_group_root.children},
    .auto_group = nullptr,
};
spinlock task_group_list_lock = SPINLOCK_INIT("task_group_list_lock");
sleeping_mutex rt_budget_check_mutex = SLEEPING_MUTEX_INIT(rt_budget_check_mutex);

namespace {

sleeping_mutex rt_settings_mutex = SLEEPING_MUTEX_INIT(rt_settings_mutex);

void group_free_rcu(rcu_callback_head* head) {
    task_group_record* g = container_of(head, task_group_record, rcu);
    fair_group_free(g);
    auto_group_free(g);
    object_free(g);
}

}  // namespace

fair_queue* task_group_fair_queue(task_group_record* g, int cpu) {
    return task_group_is_root(g) ? &cpu_run_queue(cpu)->fair_sub : g->fair_queues[cpu];
}

task_group_record* task_group_create(task_group_record* parent) {
    if (!parent) parent = &task_group_root;
    auto* g = static_cast<task_group_record*>(sized_alloc(sizeof(task_group_record), alloc_kernel | alloc_zero));
    if (!g) return err_ptr<task_group_record>(-enomem);
    if (!fair_group_alloc(g, parent)) {
        fair_group_free(g);
        object_free(g);
        return err_ptr<task_group_record>(-enomem);
    }
    // The global period and no real-time runtime of its own (a real-time task cannot join it
    // until it is given some).
    spinlock_init(&g->bandwidth.lock, "task_group.bandwidth");
    g->bandwidth.period_ns = u64(rt_period_us) * 1000;
    g->bandwidth.budget_ns = 0;
    list_init(&g->children);
    u32 flags = spinlock_acquire_irqsave(&task_group_list_lock);
    list_add_tail(&g->all_link, &task_group_list);
    g->parent = parent;
    list_add_tail(&g->sibling_link, &parent->children);
    spinlock_release_irqrestore(&task_group_list_lock, flags);
    return g;
}

void task_group_destroy(task_group_record* g) {
    if (task_group_is_root(g)) return;
    for (int cpu = 0; cpu < max_cpus; cpu++) fair_group_unlink_cpu(g, cpu);
    u32 flags = spinlock_acquire_irqsave(&task_group_list_lock);
    list_del_init(&g->all_link);
    list_del_init(&g->sibling_link);
    spinlock_release_irqrestore(&task_group_list_lock, flags);
    rcu_defer_call(&g->rcu, group_free_rcu);
}

task_group_record* task_group_resolve(task_record* t) {
    task_group_record* g = task_group_of_set(t);
    if (auto_group_enabled && auto_group_wanted(t, g)) g = auto_group_task_group(t);
    return task_group_is_root(g) ? nullptr : g;
}

void task_group_move(task_record* t) {
    u32 flags;
    run_queue* rq = task_run_queue_lock(t, &flags);
    bool running = rq->active_task == t;
    bool queued = t->queued;
    if (queued) task_dequeue(rq, t, 0);
    if (running && t->class_ops->release_prev) t->class_ops->release_prev(rq, t);
    t->owning_group = task_group_resolve(t);
    if (t->class_ops->group_moved)
        t->class_ops->group_moved(t, queued);
    else
        task_queues_point(t, task_cpu(t));
    if (running && t->class_ops->current_reset) t->class_ops->current_reset(rq);
    if (queued) task_enqueue(rq, t, 0);
    task_run_queue_unlock(rq, t, flags);
}

int task_group_visit_none(task_group_record*, void*) { return 0; }

int task_group_tree_walk(task_group_record* from, task_group_visitor down, task_group_visitor up, void* data) {
    task_group_record* g = from;
    for (;;) {
        if (int r = down(g, data)) return r;
        if (!list_empty(&g->children)) {
            g = list_first_entry(&g->children, task_group_record, sibling_link);
            continue;
        }
        // Leave g and every ancestor whose children are all done.
        for (;;) {
            if (int r = up(g, data)) return r;
            if (g == from) return 0;
            task_group_record* p = g->parent;
            if (g->sibling_link.next != &p->children) {
                g = list_entry(g->sibling_link.next, task_group_record, sibling_link);
                break;
            }
            g = p;
        }
    }
}

// ---- real-time bandwidth ----

u64 rt_ratio(u64 period_ns, u64 runtime_ns) {
    if (runtime_ns == rt_budget_unlimited) return u64(1) << 20;
    // Runtimes past 2^44 ns (about five hours) would lose their top bits in the shift: both
    // are halved alike until it fits, which keeps the ratio's precision.
    while (runtime_ns >> 44) {
        runtime_ns >>= 1;
        period_ns >>= 1;
    }
    if (!period_ns) return ~u64(0);   // refused by every caller's check before it matters
    return (runtime_ns << 20) / period_ns;
}

namespace {

// The group checked with other values (none: every group with its own), and the global
// limits to check against.
struct bandwidth_check {
    task_group_record* group;
    u64 period_ns, runtime_ns;
    s64 global_period_us, global_runtime_us;
};

void values_of(task_group_record* g, const bandwidth_check* d, u64* period, u64* runtime) {
    if (g == d->group) {
        *period = d->period_ns;
        *runtime = d->runtime_ns;
    } else if (task_group_is_root(g)) {
        *period = u64(d->global_period_us) * 1000;
        *runtime = d->global_runtime_us < 0 ? rt_budget_unlimited : u64(d->global_runtime_us) * 1000;
    } else {
        *period = g->bandwidth.period_ns;
        *runtime = g->bandwidth.budget_ns;
    }
}

bool realtime_task(const task_record* t) { return policy_is_realtime(t->sched_policy); }

// Task-list lock held for reading. An automatic group's real-time tasks run in the root's
// queues: they count as the root's.
bool group_has_rt_task(task_group_record* g) {
    if (!task_group_is_root(g) && g->auto_group) return false;
    task_group_record* own = task_group_is_root(g) ? nullptr : g;
    list_for_each_entry(leader, &all_tasks, task_record, all_tasks_link) {
        task_record* t = leader;
        do {
            if (t->owning_group == own && realtime_task(t)) return true;
            t = thread_group_next(t);
        } while (t != leader);
    }
    return false;
}

int schedulable_check(task_group_record* g, void* data) {
    auto* d = static_cast<bandwidth_check*>(data);
    u64 period, runtime;
    values_of(g, d, &period, &runtime);
    if (runtime != rt_budget_unlimited && runtime > period) return -einval;
    if (d->global_runtime_us >= 0 && runtime == 0 && group_has_rt_task(g)) return -ebusy;
    u64 total = rt_ratio(period, runtime);
    u64 global = d->global_runtime_us >= 0
                     ? rt_ratio(u64(d->global_period_us) * 1000, u64(d->global_runtime_us) * 1000)
                     : u64(1) << 20;
    if (total > global) return -einval;
    u64 sum = 0;
    list_for_each_entry(c, &g->children, task_group_record, sibling_link) {
        u64 cp, cr;
        values_of(c, d, &cp, &cr);
        sum += rt_ratio(cp, cr);
    }
    return sum > total ? -einval : 0;
}

// Both mutexes held by the caller: rt_budget_check_mutex, and the task list read-locked.
int tree_check(bandwidth_check* d) {
    rwlock_read_acquire_irq(&task_list_lock);
    int r = task_group_tree_walk(&task_group_root, schedulable_check, task_group_visit_none, d);
    rwlock_read_release_irq(&task_list_lock);
    return r;
}

}  // namespace

int rt_group_bandwidth_set(task_group_record* g, u64 period_ns, u64 runtime_ns) {
    if (task_group_is_root(g) || !period_ns) return -einval;
    mutex_acquire(&rt_budget_check_mutex);
    bandwidth_check d{g, period_ns, runtime_ns, rt_period_us, rt_budget_us};
    int r = tree_check(&d);
    if (!r) {
        u32 flags = spinlock_acquire_irqsave(&g->bandwidth.lock);
        g->bandwidth.period_ns = period_ns;
        g->bandwidth.budget_ns = runtime_ns;
        spinlock_release_irqrestore(&g->bandwidth.lock, flags);
    }
    mutex_release(&rt_budget_check_mutex);
    return r;
}

namespace {
// Microseconds whose nanoseconds still fit the signed 64-bit times the budget timers take; a
// larger value would wrap to a small one.
constexpr s64 rt_us_max = 0x7fffffffffffffffll / 1000;
}  // namespace

int rt_group_runtime_set(task_group_record* g, s64 runtime_us) {
    if (task_group_is_root(g) || runtime_us > rt_us_max) return -einval;
    u64 runtime = runtime_us < 0 ? rt_budget_unlimited : u64(runtime_us) * 1000;
    return rt_group_bandwidth_set(g, g->bandwidth.period_ns, runtime);
}

int rt_group_period_set(task_group_record* g, s64 period_us) {
    // A period of 0, or a negative one (it would wrap to a huge one), is refused.
    if (task_group_is_root(g) || period_us <= 0 || period_us > rt_us_max) return -einval;
    return rt_group_bandwidth_set(g, u64(period_us) * 1000, g->bandwidth.budget_ns);
}

s64 rt_group_runtime_us(task_group_record* g) {
    u64 r = task_group_is_root(g) ? default_rt_bandwidth.budget_ns : g->bandwidth.budget_ns;
    return r == rt_budget_unlimited ? -1 : s64(r / 1000);
}

s64 rt_group_period_us(task_group_record* g) {
    return s64((task_group_is_root(g) ? default_rt_bandwidth.period_ns : g->bandwidth.period_ns) / 1000);
}

int rt_group_may_take(task_group_record* g, task_record* t) {
    if (task_group_is_root(g)) return 1;
    return realtime_task(t) && g->bandwidth.budget_ns == 0 ? 0 : 1;
}

int rt_bandwidth_settings_handler(tunable_entry* entry, int write, void* buffer, size_t* length, u64* position) {
    if (!write) return setting_int_vector(entry, 0, buffer, length, position);
    mutex_acquire(&rt_settings_mutex);
    // Parsed into a copy and checked whole before anything is stored: the rest of the system
    // reads the two values without this mutex, and must never see a period of 0.
    s32 fresh = *static_cast<s32*>(entry->data);
    tunable_entry local = *entry;
    local.data = &fresh;
    local.max_length = sizeof(s32);
    int r = setting_int_vector(&local, 1, buffer, length, position);
    if (!r) {
        bool is_period = entry->data == &rt_period_us;
        s64 period_us = is_period ? fresh : rt_period_us;
        s64 runtime_us = is_period ? rt_budget_us : fresh;
        if (period_us <= 0 || (runtime_us >= 0 && runtime_us > period_us)) r = -einval;
        if (!r) {
            mutex_acquire(&rt_budget_check_mutex);
            bandwidth_check d{nullptr, 0, 0, period_us, runtime_us};
            r = tree_check(&d);
            if (!r) {
                u64 period_ns = u64(period_us) * 1000;
                u64 runtime_ns = runtime_us < 0 ? rt_budget_unlimited : u64(runtime_us) * 1000;
                u32 flags = spinlock_acquire_irqsave(&default_rt_bandwidth.lock);
                rt_period_us = s32(period_us);
                rt_budget_us = s32(runtime_us);
                default_rt_bandwidth.period_ns = period_ns;
                default_rt_bandwidth.budget_ns = runtime_ns;
                spinlock_release_irqrestore(&default_rt_bandwidth.lock, flags);
            }
            mutex_release(&rt_budget_check_mutex);
        }
    }
    mutex_release(&rt_settings_mutex);
    return r;
}

}  // namespace kern
