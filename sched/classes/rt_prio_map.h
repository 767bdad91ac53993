#pragma once
// The priority-to-CPU map of a partition: for every urgency level the CPUs running work at it,
// read without locks to find CPUs running less urgent work than a task.
//
//   level  -1 not in the map, 0 idle, 1 normal, 2..101 real-time priority 99..0
#include "base/types.h"
#include "sched/rcu/rcu_head.h"

namespace kern {

struct task_record;
struct cpu_mask;

constexpr int rt_prio_map_levels = 102;

struct rt_prio_map_level {
    s32 count;   // CPUs at this level (changed with locked instructions)
    u32 mask;    // those CPUs
};

struct rt_prio_map {
    rt_prio_map_level levels[rt_prio_map_levels];
    s32 cpu_level[4];
};

// The level of a task priority (-1 stays -1, 140 idle, 100..139 normal, 0..99 real-time).
int rt_prio_level(int priority);
int rt_priority_map_init(rt_prio_map* map);
void rt_priority_map_cleanup(rt_prio_map* map);
// Moves the CPU to the level of the priority (-1 removes it); the CPU's run-queue lock is held.
void rt_priority_map_set(rt_prio_map* map, int cpu, int priority);
// 1 when a CPU allowed for the task runs less urgent work; `mask` (may be null) receives the
// allowed CPUs of the least urgent such level.
int rt_priority_map_find(const rt_prio_map* map, const task_record* t, cpu_mask* mask);

// The shared state of one partition of the CPUs (its run queues point at it). CPUs outside any
// built partition use the static default one.
struct partition_root_record {
    s32 reference_count;
    rcu_callback_head release_link;
    u32 cpu_span;
    u32 online;   // CPUs whose run queue is online here
    u32 rt_overload_mask;
    s32 rt_overload_count;
    rt_prio_map prio_map;
};
extern partition_root_record default_partition_root;

}  // namespace kern
