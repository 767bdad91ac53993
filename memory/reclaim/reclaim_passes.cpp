// Reclaim drivers: direct reclaim from the allocator and the node's reclaim thread.
#include "memory/reclaim/reclaim.h"

#include "memory/cache/shrinker.h"
#include "memory/pages/page_record.h"

namespace kern {

long zone_file_lru_pages(zone_record* z) {
    long n = long(z->stats[stat_lru_first + 2]) + long(z->stats[stat_lru_first + 3]);
    return n > 0 ? n : 0;
}

void reclaim_thread_wake(unsigned, int) {}

u32 direct_reclaim(allocation_flags flags, unsigned, zone_list*) {
    shrink_request request = {flags, 0};
    u64 lru = 0;
    for (zone_record& z : memory_node.zones) lru += u64(zone_file_lru_pages(&z));
    // The callbacks free objects, not pages: what their pages give back shows in the next try
    // of the allocation, not in this count.
    cache_shrink_run(&request, reclaim_batch, lru);
    return 0;
}

}  // namespace kern
