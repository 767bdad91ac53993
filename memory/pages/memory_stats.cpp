// The zone and global statistics the allocators keep, and the per-CPU event counters.
#include "memory/pages/page_alloc.h"

namespace kern {

KERN_PERCPU(u32, memory_events[memory_event_count]);

namespace {
s32 global_stats[zone_stat_items];
}  // namespace

void zone_counter_mod(zone_record* z, int item, long delta) {
    __atomic_fetch_add(&z->stats[item], s32(delta), __ATOMIC_RELAXED);
    __atomic_fetch_add(&global_stats[item], s32(delta), __ATOMIC_RELAXED);
}

long global_stat_read(int item) { return __atomic_load_n(&global_stats[item], __ATOMIC_RELAXED); }

u64 memory_event_sum(memory_event ev) {
    u64 sum = 0;
    for (int cpu = 0; cpu < max_cpus; cpu++) sum += per_cpu(memory_events, cpu)[ev];
    return sum;
}

}  // namespace kern
