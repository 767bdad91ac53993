#pragma once
// The per-CPU run queue and the operations that queue, dequeue and wake tasks. Every user of
// a run queue holds its lock with interrupts off.
#include "base/lib/list.h"
#include "base/lib/prio_list.h"
#include "base/lib/rbtree.h"
#include "base/percpu.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "core/process/task_record.h"
#include "irq_time/timers/precise_timer.h"
#include "sched/work/cross_call.h"
#include "sched/core/entities.h"

namespace kern {

struct partition_root_record;
struct cpu_domain_record;
struct task_group_record;

struct fair_queue {
    u32 weight, weight_inverse;
    u32 entity_count;
    u32 task_count;
    u64 run_clock_ns;
    u64 min_virtual_ns;
    u64 min_virtual_copy;
    rbtree_root tree_root;
    rbtree_node* leftmost;
    fair_entity* current_entity;
    fair_entity* next_buddy;
    fair_entity* last_buddy;
    fair_entity* skip_buddy;
    u32 spread_count;
    run_queue* rq;
    u32 on_leaf_list;
    list_node leaf_link;
    task_group_record* owner_group;
    u32 hier_load;
    u64 group_load_sum, group_load_window, group_load_stamp, group_load_last_busy,
        unaccounted_run_ns;
    u32 group_load_share;
};

constexpr int rt_prio_count = 100;

struct rt_queue {
    u32 active_bits[4];
    list_node active_lists[rt_prio_count];
    u32 queued_count;
    s32 top_prio;
    s32 next_prio;
    u32 migratory_count;
    u32 task_total;
    u32 overload_marked;
    prio_list_head pushable_list;
    u32 throttled;
    u64 used_ns;
    u64 budget_ns;
    spinlock budget_lock;
    u32 boosted_count;
    run_queue* rq;
    list_node leaf_link;
    task_group_record* owner_group;
};

struct queue_info_record {
    u32 run_count;
    u64 run_delay_ns;
    u64 last_arrival_ns;
    u64 last_queued_ns;
};

struct run_queue {
    spinlock lock;
    u32 runnable_count;
    u32 load_history[5];
    u32 load_history_tick;
    u32 tickless_flags;
    s32 clock_update_skip;
    u32 queue_weight[2];
    u32 load_update_count;
    u64 switch_count;
    fair_queue fair_sub;
    rt_queue rt_sub;
    list_node leaf_fair_list, leaf_rt_list;
    s32 uninterruptible_count;
    task_record* active_task;
    task_record* idle_thread;
    task_record* stopper_task;
    u32 balance_due_tick;
    address_space_record* prev_address_space;
    u64 clock_ns;
    u64 task_clock_ns;
    s32 io_wait_count;
    partition_root_record* domain_root;
    cpu_domain_record* base_domain;
    u32 capacity;
    u8 balance_as_idle;
    u32 after_switch_due;
    u32 push_balance_due, push_target_cpu;
    stopper_work_record push_balance_work;
    u32 cpu;
    u32 is_online;
    list_node fair_task_list;
    u64 nontask_time_avg;
    u64 nontask_age_stamp;
    u64 idle_since;
    u64 idle_avg;
    u64 irq_time_seen;
    u32 load_sample_due;
    u32 load_sample_active;
    u32 precise_tick_call_pending;
    cross_call_record precise_tick_call;
    precise_timer precise_tick_timer;
    queue_info_record queue_info;
    u64 queue_cpu_time;
    u32 yield_count, schedule_count, idle_pick_count, wake_count, local_wake_count;
    task_record* remote_wake_list;
};

extern KERN_PERCPU(run_queue, run_queue_of_cpu);
inline run_queue* cpu_run_queue(int cpu) { return per_cpu_ptr(&run_queue_of_cpu, cpu); }
inline run_queue* this_run_queue() { return this_cpu_ptr(&run_queue_of_cpu); }
inline int task_cpu(const task_record* t) { return int(t->stack->cpu_number); }
inline run_queue* task_run_queue(const task_record* t) { return cpu_run_queue(task_cpu(t)); }

// tickless_flags bits.
constexpr u32 tickless_stopped = 0x1;
constexpr u32 tickless_idle_balance_kick = 0x2;   // an idle CPU is asked to balance
constexpr u32 tickless_counted_idle = 0x4;

// Feature switches read by the run queue and wake-up.
extern u32 scheduler_feature_bits;
constexpr u32 sched_feat_nontask_avg = 11;
constexpr u32 sched_feat_remote_wake = 12;
inline bool sched_feature(u32 bit) { return scheduler_feature_bits & (1u << bit); }

// Per-CPU interrupt time, read under its sequence counter.
extern KERN_PERCPU(u32, irq_time_seq);
extern KERN_PERCPU(u64, hard_irq_time_ns);
extern KERN_PERCPU(u64, deferred_irq_time_ns);

extern u64 migration_cost_ns;
extern u32 cpu_online_word;          // CPUs that are online
inline bool cpu_is_online(int cpu) { return cpu_online_word & (1u << cpu); }
// CPUs sharing a last-level cache share an id; each CPU learns its own when its queue is set
// up. Setting one is for tests that need CPUs apart.
int cpu_cache_domain_id(int cpu);
void cpu_cache_domain_set(int cpu, int id);

// Sets up a CPU's queue with its idle task (start-up).
void run_queue_init(int cpu, task_record* idle);
// The same for a CPU coming back after a take-down: its queue is kept; it becomes online.
void run_queue_return(int cpu);

// Locks the run queue of the task's CPU after its priority-inheritance lock.
run_queue* task_run_queue_lock(task_record* t, u32* saved_flags);
void task_run_queue_unlock(run_queue* rq, task_record* t, u32 saved_flags);

void task_enqueue(run_queue* rq, task_record* t, int flags);
void task_dequeue(run_queue* rq, task_record* t, int flags);
void task_activate(run_queue* rq, task_record* t, int flags);
void task_deactivate(run_queue* rq, task_record* t, int flags);
void run_queue_clock_update(run_queue* rq);

int task_try_wake(task_record* t, u32 state_mask, int wake_flags);
int task_wake(task_record* t);
int task_wake_in_state(task_record* t, u32 state_mask);
void task_wake_new(task_record* t);
void fork_sched_setup(task_record* t);
void remote_wake_list_run();
void resched_ipi_handler();
void task_preempt_check(run_queue* rq, task_record* t, int wake_flags);
void task_resched_mark(task_record* t);
void task_kick_cpu(task_record* t);
void cpu_resched_try(int cpu);
void idle_cpu_kick(int cpu);
void task_cpu_set(task_record* t, int cpu);
// The same for a task parked off every queue (not being woken), moved by its owner.
void task_cpu_set_asleep(task_record* t, int cpu);
// Points the task's fair and real-time entities at the queues of `cpu`.
void task_queues_point(task_record* t, int cpu);
// Waits until the task is off its CPU and not preempted on a queue; returns its voluntary
// switch count with bit 31 set, or 0 once its state stops matching a non-zero `expected`.
u32 task_wait_until_off_cpu(task_record* t, s32 expected);
// A CPU that is not idle, for timers started on an idle CPU (this CPU when all are idle).
int timer_target_cpu();
bool task_is_running_now(const task_record* t);
bool cpu_is_idle(int cpu);
task_record* cpu_idle_task(int cpu);


// The reschedule interrupt to another CPU (the interrupt controller fills this in).
extern void (*send_resched_ipi)(int cpu);

// The switch tail, run on the new task with the run-queue lock held and interrupts off.
void task_switch_finish(run_queue* rq, task_record* prev);

}  // namespace kern
