#pragma once
// The real-time class: per-priority FIFO lists with a bitmap, run-time budgets per period
// (throttling), and the bookkeeping and moves that keep every CPU running its most urgent
// real-time work.
#include "base/spinlock.h"
#include "base/types.h"
#include "irq_time/timers/precise_timer.h"

namespace kern {

struct run_queue;
struct rt_queue;
struct rt_entity;
struct task_record;
struct partition_root_record;

constexpr u64 rt_budget_unlimited = ~u64(0);
constexpr u32 rt_slice_ticks = 10;
constexpr u32 sched_feat_rt_borrow = 14;

struct rt_budget_record {
    spinlock lock;
    u64 period_ns;
    u64 budget_ns;
    precise_timer period_timer;
    // Set while the period timer runs (under the lock): the callback clears it when it stops,
    // every enqueue and every throttling starts the timer again when it is clear.
    u32 timer_active;
};

// Settings (microseconds; a negative budget turns bandwidth control off).
extern s32 rt_period_us;
extern s32 rt_budget_us;
extern rt_budget_record default_rt_bandwidth;
extern u32 sched_started;
inline bool rt_bandwidth_on() { return rt_budget_us >= 0; }
// The global real-time runtime limit in microseconds (negative: none).
inline s32 rt_runtime_limit_us() { return rt_budget_us; }

void rt_budget_record_init(rt_budget_record* b, u64 period_ns, u64 budget_ns);
void rt_queue_init(rt_queue* q, run_queue* rq);
// Puts a CPU's queue into the partition's map and overload mask (start-up and online).
void rt_queue_attach(run_queue* rq);

// The period timer callback, and its work at a time given by the caller (its clock's now):
// 0 when every queue is idle (the timer stops), else 1 (it restarts).
int rt_budget_period_timer(precise_timer* timer);
int rt_budget_period_run(rt_budget_record* b, s64 now_ns);
// Starts the period timer unless it runs (bandwidth control on, finite budget). Run-queue
// lock held; no budget lock.
void rt_period_timer_start(rt_budget_record* b);

partition_root_record* rt_root_of(run_queue* rq);
void rt_update_current(run_queue* rq);
int rt_budget_exceeded(rt_queue* q);
int rt_budget_borrow(rt_queue* q);

// Pushable list and overload bookkeeping (shared with push and pull).
void rt_pushable_add(run_queue* rq, task_record* t);
void rt_pushable_remove(run_queue* rq, task_record* t);
void rt_overload_update(rt_queue* q);


int rt_push_task(run_queue* rq);
void rt_push_all(run_queue* rq);
int rt_pull_tasks(run_queue* rq);
int rt_lowest_rq_find(task_record* t);

// The slots of push, pull and CPU choice.
int rt_class_select_cpu(task_record* t, int balance_kind, int wake_flags);
void rt_class_before_switch(run_queue* rq, task_record* prev);
void rt_class_after_switch(run_queue* rq);
void rt_class_woken(run_queue* rq, task_record* t);
struct cpu_mask;
void rt_class_allowed_cpus_changed(task_record* t, const cpu_mask* mask);

// Both run queues locked in address order (interrupts off); one lock when they are the same.
void run_queue_double_lock(run_queue* a, run_queue* b);
void run_queue_double_unlock(run_queue* a, run_queue* b);

}  // namespace kern
