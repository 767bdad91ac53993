#pragma once
// Per-CPU differences of the zone statistics: folding them, and the thresholds at which an
// update folds. The reclaim thread runs with the smaller pressure thresholds while awake.
#include "base/types.h"

namespace kern {

struct zone_record;

// Straight into the zone and global counters.
void zone_counter_add(zone_record* z, int item, long delta);
// A counter with every online CPU's unfolded difference added (never below 0): for a wait on
// a count reaching a small limit, which the folded counters alone may never show, since a CPU
// that stays idle keeps its difference.
long zone_stat_read_exact(const zone_record* z, int item);
long global_stat_read_exact(int item);
// A CPU's differences into the counters (the running CPU's, or an offline one's).
void vm_stats_fold_cpu(int cpu);
void event_counters_fold_cpu(int cpu);
u32 stat_threshold_normal(const zone_record* z);
u32 stat_threshold_pressure(const zone_record* z);
void stat_thresholds_refresh();
void stat_thresholds_set_node(u32 (*threshold)(const zone_record*));
// Start-up, once the CPUs are up: the thresholds. A difference folds when it passes its
// threshold (at most 125 a CPU), or when a CPU goes or a reader needs the exact figure.
void vm_stats_start();

}  // namespace kern
