#pragma once
// Counts for image cases that check that memory comes back.
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"

namespace kern {

// Free pages (the buddy lists and every CPU's lists) together with the pages the object
// caches hold: what was taken and not cached for reuse shows as a difference.
inline u32 free_or_cached_pages() {
    u32 n = u32(global_stat_read(stat_slab_unreclaimable) + global_stat_read(stat_slab_reclaimable));
    for (zone_record& z : memory_node.zones) {
        n += u32(zone_stat_read(&z, stat_free_pages));
        for (int cpu = 0; cpu < max_cpus; cpu++) n += per_cpu_ptr(z.cpu_sets, cpu)->count;
    }
    return n;
}

}  // namespace kern
