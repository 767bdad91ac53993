#pragma once
// Task groups: CPU time is shared between groups first, then between the tasks of a group.
// A group owns, on every CPU, a fair entity queued on its parent's queue and the fair queue
// its tasks (and child groups) are queued on; the groups form a tree under the static root,
// whose queues are the run queues' own. The real-time parts of every group are the root's:
// real-time tasks of a group run in the run queues' real-time queues.
#include "base/lib/list.h"
#include "base/types.h"
#include "sched/waits/mutex.h"
#include "sched/rcu/rcu_head.h"
#include "sched/classes/rt.h"
#include "services/control_group.h"

namespace kern {

struct fair_entity;
struct fair_queue;
struct rt_entity;
struct rt_queue;
struct task_record;
struct auto_group_record;
struct tunable_entry;

constexpr u32 group_share_min = 2, group_share_max = 0x40000, group_share_default = 1024;

struct task_group_record {
    group_subsystem_state state;  // the CPU subsystem's: first, the core finds the group by it
    fair_entity** fair_entities;  // per CPU; null for the root
    fair_queue** fair_queues;     // per CPU; null for the root (its queues are the run queues')
    u32 share;
    s32 load_sum;                 // atomic: the sum of the contributions of its queues
    rt_entity** rt_entities;      // the root's (null)
    rt_queue** rt_queues;
    rt_budget_record bandwidth;   // period and runtime in ns (runtime all ones: unlimited)
    rcu_callback_head rcu;
    list_node all_link;           // task_group_list
    task_group_record* parent;
    list_node sibling_link;
    list_node children;
    auto_group_record* auto_group;
};

extern task_group_record task_group_root;
extern list_node task_group_list;
extern spinlock task_group_list_lock;
extern sleeping_mutex rt_budget_check_mutex;

// The group's fair queue on cpu (the run queue's own for the root or a null group).
fair_queue* task_group_fair_queue(task_group_record* g, int cpu);
inline bool task_group_is_root(const task_group_record* g) { return !g || g == &task_group_root; }

// A new group under parent (root when null), or an error pointer (-12).
task_group_record* task_group_create(task_group_record* parent);
// The group must hold no task; it is freed after a grace period.
void task_group_destroy(task_group_record* g);
// Moves the task to the group its control-group set names (or its session's automatic group).
void task_group_move(task_record* t);
// That group (null for the root), for a task not yet visible to others (a new one).
task_group_record* task_group_resolve(task_record* t);

// Depth-first walk from `from`: down on entering a group, up on leaving it; the first
// non-zero result stops the walk and is returned. Caller holds the list lock or an RCU read.
using task_group_visitor = int (*)(task_group_record* g, void* data);
int task_group_tree_walk(task_group_record* from, task_group_visitor down, task_group_visitor up, void* data);
int task_group_visit_none(task_group_record* g, void* data);

// Real-time bandwidth of a group and the global settings: 0, -22 or -16.
int rt_group_bandwidth_set(task_group_record* g, u64 period_ns, u64 runtime_ns);
int rt_group_runtime_set(task_group_record* g, s64 runtime_us);   // negative: unlimited
int rt_group_period_set(task_group_record* g, s64 period_us);
s64 rt_group_runtime_us(task_group_record* g);   // -1 when unlimited
s64 rt_group_period_us(task_group_record* g);
int rt_group_may_take(task_group_record* g, task_record* t);
// The tunables handler of the two global settings (rt_period_us, rt_budget_us).
int rt_bandwidth_settings_handler(tunable_entry* entry, int write, void* buffer, size_t* length, u64* position);
// (runtime << 20) / period; 1 << 20 for an unlimited runtime.
u64 rt_ratio(u64 period_ns, u64 runtime_ns);

// ---- fair-class parts (fair_group.cpp) ----
extern u64 fair_share_window_ns;
void group_load_update(fair_queue* q, int global);
void group_share_update(fair_queue* q);
void group_shares_refresh(int cpu);
int hier_load_down(task_group_record* g, void* cpu);
int task_group_shares_set(task_group_record* g, u32 share);   // 0, or -22 for the root
int fair_group_alloc(task_group_record* g, task_group_record* parent);   // 1, or 0 on failure
void fair_group_free(task_group_record* g);
void fair_group_unlink_cpu(task_group_record* g, int cpu);
void fair_group_entry_init(task_group_record* g, fair_queue* q, fair_entity* e, int cpu, fair_entity* parent);
// Takes the queue off its CPU's leaf list, keeping its forward link for readers.
void fair_leaf_unlink(fair_queue* q);

}  // namespace kern
