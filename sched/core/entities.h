#pragma once
// The scheduler's per-task records embedded in task_record: the fair-share and real-time
// entities, the queueing-delay statistics and the slot table of a scheduling class.
#include "base/lib/list.h"
#include "base/lib/prio_list.h"
#include "base/lib/rbtree.h"
#include "base/types.h"

namespace kern {

struct fair_queue;
struct rt_queue;
struct run_queue;
struct task_record;
struct cpu_mask;

constexpr int fair_stats_count = 27;

struct fair_entity {
    u32 weight;
    u32 weight_inverse;
    rbtree_node tree_node;
    list_node task_link;
    u32 on_queue;
    u64 run_start_ns;
    u64 run_total_ns;
    u64 virtual_ns;
    u64 run_total_at_pick;
    u64 migrations;
    u64 stats[fair_stats_count];
    fair_entity* parent;
    fair_queue* queue;
    fair_queue* own_queue;
};
static_assert(sizeof(fair_entity) == 300);

// Slots of the statistics block that the scheduler uses so far.
enum fair_stat : int {
    fair_stat_wait_start = 0,
    fair_stat_sleep_start = 6,
    fair_stat_block_start = 9,
    fair_stat_max_run = 11,
    fair_stat_wakeups = 18,
    fair_stat_wakeups_sync = 19,
    fair_stat_wakeups_migrate = 20,
    fair_stat_wakeups_local = 21,
    fair_stat_wakeups_remote = 22,
};

struct rt_entity {
    list_node list_link;
    u32 watchdog_ticks;
    u32 slice_ticks;
    s32 allowed_count;
    rt_entity* stack_back;
    rt_entity* parent;
    rt_queue* queue;
    rt_queue* own_queue;
};
static_assert(sizeof(rt_entity) == 36);

struct queue_delay_record {
    u32 run_count;
    u64 run_delay_ns;
    u64 last_arrival_ns;
    u64 last_queued_ns;   // 0 while not queued
};
static_assert(sizeof(queue_delay_record) == 28);

// Flags passed to the class slots.
constexpr int enqueue_wakeup = 1;
constexpr int enqueue_head = 2;
constexpr int enqueue_waking = 4;
constexpr int dequeue_sleep = 1;
constexpr int wake_sync = 1;
constexpr int wake_fork = 2;
constexpr int wake_migrated = 4;
constexpr int balance_exec = 4;
constexpr int balance_fork = 8;
constexpr int balance_wake = 0x10;

// The 24 slots of a scheduling class, in slot order; a missing optional slot is null.
struct sched_class_ops {
    const sched_class_ops* next_class;
    void (*enqueue)(run_queue* rq, task_record* t, int flags);
    void (*dequeue)(run_queue* rq, task_record* t, int flags);
    void (*yield_turn)(run_queue* rq);
    bool (*yield_toward)(run_queue* rq, task_record* t, bool preempt);
    void (*preempt_check)(run_queue* rq, task_record* woken, int wake_flags);
    task_record* (*choose_next)(run_queue* rq);
    void (*release_prev)(run_queue* rq, task_record* t);
    int (*choose_cpu)(task_record* t, int balance_kind, int wake_flags);
    void (*before_switch)(run_queue* rq, task_record* prev);
    void (*after_switch)(run_queue* rq);
    void (*waking_hook)(task_record* t);
    void (*woken_hook)(run_queue* rq, task_record* t);
    void (*allowed_cpus_changed)(task_record* t, const cpu_mask* mask);
    void (*queue_online)(run_queue* rq);
    void (*queue_offline)(run_queue* rq);
    void (*current_reset)(run_queue* rq);
    void (*tick_hook)(run_queue* rq, task_record* t, int queued);
    void (*fork_hook)(task_record* t);
    void (*left_class)(run_queue* rq, task_record* t);
    void (*joined_class)(run_queue* rq, task_record* t);
    void (*priority_changed)(run_queue* rq, task_record* t, int old_priority);
    u32 (*slice_length)(run_queue* rq, task_record* t);
    void (*group_moved)(task_record* t, int queued);
};
static_assert(sizeof(sched_class_ops) == 24 * sizeof(void*));

// The class list, highest first: stop, real-time, fair, idle.
extern const sched_class_ops stop_sched_class;
extern const sched_class_ops rt_sched_class;
extern const sched_class_ops fair_sched_class;
extern const sched_class_ops idle_sched_class;
inline const sched_class_ops* highest_sched_class() { return &stop_sched_class; }

}  // namespace kern
