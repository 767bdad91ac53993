#pragma once
// Per-CPU differences of the zone statistics: folding them, and the thresholds at which an
// update folds. The reclaim thread runs with the smaller pressure thresholds while awake.
#include "base/types.h"

namespace kern {

struct work_item;
struct zone_record;

// Ticks between two folds of a CPU's differences by its periodic work.
extern u32 vm_stats_interval;

// Straight into the zone and global counters.
void zone_counter_add(zone_record* z, int item, long delta);
// A counter with every online CPU's unfolded difference added (never below 0): for a wait on
// a count reaching a small limit, which the folded counters show only after each CPU's next
// periodic fold.
long zone_stat_read_exact(const zone_record* z, int item);
long global_stat_read_exact(int item);
// A CPU's differences into the counters (the running CPU's, or an offline one's).
void vm_stats_fold_cpu(int cpu);
void event_counters_fold_cpu(int cpu);
u32 stat_threshold_normal(const zone_record* z);
u32 stat_threshold_pressure(const zone_record* z);
void stat_thresholds_refresh();
void stat_thresholds_set_node(u32 (*threshold)(const zone_record*));
// Start-up, once the CPUs and the system work queue are up: the thresholds and every CPU's
// periodic fold. A difference folds when it passes its threshold (at most 125 a CPU), when its
// CPU's periodic work runs, or when the CPU goes.
void vm_stats_start();
// The periodic fold of the running CPU, which queues itself again; a CPU coming online starts
// its own.
void vm_stats_refresh_work(work_item* w);
void vm_stats_cpu_start(int cpu);

}  // namespace kern
