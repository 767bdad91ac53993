// Least form of the region tree's RAM questions: the sanitised firmware map says which frames
// are usable RAM; no busy regions are known, so no device mapping can overlap one unsafely.
#include "base/boot_memory_map.h"
#include "core/kernel/range_tree.h"

namespace kern {

namespace {
const boot_memory_map* ram_map;
}

void ram_map_least_set(const boot_memory_map* map) { ram_map = map; }

int page_frame_is_ram(u32 frame) {
    if (!ram_map) return 0;
    u64 a = u64(frame) << 12;
    for (u32 i = 0; i < ram_map->count; i++) {
        const memory_range& r = ram_map->ranges[i];
        if (r.type == firmware_map_usable && r.start <= a && a + 4096 <= r.end) return 1;
    }
    return 0;
}

int mapping_sanity_check(u64, u64) { return 0; }

}  // namespace kern
