#pragma once
// Load averages and CPU-time accounting: the 1-, 5- and 15-minute averages of the active
// task count, and each tick of CPU time charged to a task and a per-CPU bucket.
#include "base/percpu.h"
#include "base/types.h"

namespace kern {

struct task_record;

// Fixed point with 11 fraction bits; one window is 5 s plus a tick.
constexpr u32 load_fixed_one = 2048;
constexpr u32 load_window_ticks = 501;
constexpr u32 load_decay[3] = {1884, 2014, 2037};   // 2048 / e^(5 s / 1, 5, 15 min)

extern u32 load_averages[3];
extern u32 load_update_due;
extern u32 load_window_index;
extern s32 load_idle_fold[2];

// One window, and n windows at once, applied to an average toward `active` (fixed point);
// a steady load converges to its value from either side.
u32 load_average_step(u32 average, u32 decay, u32 active);
u32 load_decay_power(u32 decay, u32 n);
u32 load_average_steps(u32 average, u32 decay, u32 active, u32 n);

void load_idle_enter_fold();
void load_idle_exit_adjust();
// The calling CPU takes over a dead CPU's share of the load averages.
void load_share_adopt(int dead_cpu);
// (average + offset) << shift for each of the three.
void load_averages_get(u32* values, u32 offset, int shift);

u32 runnable_task_count();
u32 uninterruptible_task_total();
u64 context_switch_total();
u32 io_wait_task_total();
u32 io_wait_task_count_on_cpu(int cpu);

// Per-CPU tick counters, in this order.
enum cpu_time_bucket : int {
    cpu_time_user, cpu_time_nice, cpu_time_system, cpu_time_softirq, cpu_time_irq,
    cpu_time_idle, cpu_time_iowait, cpu_time_steal, cpu_time_guest, cpu_time_guest_nice,
    cpu_time_bucket_count
};
struct cpu_time_counters {
    u64 ticks[cpu_time_bucket_count];
};
extern KERN_PERCPU(cpu_time_counters, cpu_time_stats);
extern u32 irq_time_enabled;
extern KERN_PERCPU(u64, irq_time_stamp);

constexpr u32 task_flag_guest_vcpu = 0x10;

void cpu_time_account_idle_ticks(u32 n);
void cpu_time_account_user(task_record* t, u32 ticks, u32 scaled);
void cpu_time_account_system(task_record* t, s32 irq_offset, u32 ticks, u32 scaled);
void cpu_time_account_guest(task_record* t, u32 ticks, u32 scaled);
void cpu_time_account_idle(u32 ticks);
void cpu_time_account_steal(u32 ticks);
void irq_time_account(task_record* t);
void irq_time_accounting_enable();
void irq_time_accounting_disable();

u64 task_pending_runtime(task_record* t);
u64 task_total_runtime(task_record* t);
void task_cpu_times_scaled(task_record* t, u32* user, u32* system);

}  // namespace kern
