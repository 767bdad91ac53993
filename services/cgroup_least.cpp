// Least control groups: one set for every task; a small table places named tasks in other
// task groups (the set's CPU state for them).
#include "services/cgroup_least.h"

#include "base/spinlock.h"
#include "sched/core/run_queue.h"
#include "sched/classes/task_group.h"

namespace kern {

namespace {

constexpr int placements_max = 32;
struct placement {
    task_record* task;
    task_group_record* group;
};
placement placements[placements_max];
spinlock placements_lock = SPINLOCK_INIT("cgroup_least.placements");

}  // namespace

task_group_record* cgroup_least_cpu_group(task_record* t) {
    spinlock_irqsave_guard g(&placements_lock);
    for (auto& p : placements)
        if (p.task == t) return p.group;
    return &task_group_root;
}

int cgroup_least_place(task_record* t, task_group_record* group) {
    if (task_group_is_root(group)) group = nullptr;
    // A real-time task may not join a group without real-time runtime.
    if (group && !rt_group_may_take(group, t)) return -einval;
    {
        spinlock_irqsave_guard g(&placements_lock);
        placement* slot = nullptr;
        for (auto& p : placements) {
            if (p.task == t) {
                slot = &p;
                break;
            }
            if (!p.task && !slot) slot = &p;
        }
        if (!slot) return group ? -enospc : 0;
        if (group) {
            slot->task = t;
            slot->group = group;
        } else if (slot->task == t) {
            slot->task = nullptr;
            slot->group = nullptr;
        }
    }
    task_group_move(t);
    return 0;
}

}  // namespace kern
