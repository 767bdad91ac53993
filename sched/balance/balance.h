#pragma once
// Fair-class load balancing across the scheduling domains: the periodic pass from the
// scheduler soft interrupt, the pass of a CPU about to go idle, the push through a busy CPU's
// stopper, and one idle CPU balancing for those whose tick is stopped.
#include "base/types.h"

namespace kern {

struct run_queue;
struct cpu_domain_record;
struct cpu_group_record;
struct task_record;
struct cpu_mask;

extern u32 max_balance_interval;   // ticks
extern u32 fair_migrate_batch;
// Balancing from the tick (periodic and on behalf of stopped CPUs) and pulling work from the
// scheduler core just before a CPU idles; 0 switches either off.
extern u32 fair_balance_on;
extern u32 fair_newly_idle_balance_on;

// Part of the CPU's time left to fair tasks, scaled to 1024.
u32 rt_power_scale(int cpu);
void cpu_power_update(cpu_domain_record* sd, int cpu);
void balance_interval_max_update();

// The group to pull from (none when balanced) and the load to move.
cpu_group_record* busiest_group_find(cpu_domain_record* sd, int this_cpu, u32* imbalance, int idle,
                                     const cpu_mask* cpus, int* balance);
run_queue* busiest_queue_find(cpu_group_record* group, u32 imbalance, const cpu_mask* cpus);
int fair_balance_domain(int cpu, run_queue* rq, cpu_domain_record* sd, int idle, int* balance);
void fair_rebalance_domains(int cpu, int idle);
void fair_balance_trigger(run_queue* rq, int cpu);
void fair_idle_balance(int cpu, run_queue* rq);
int active_balance_stop(void* busiest_rq);
void sched_balance_vector_install();
// A task's load as balancing counts it.
u32 task_hier_load(task_record* t);

}  // namespace kern
