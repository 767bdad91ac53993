// How far the bring-up gives frames records (host-tested apart from the bring-up itself,
// which needs the image's early tables).
#include "memory/pages/memory_bringup.h"
#include "memory/pages/page_record.h"

namespace kern {

u32 memory_frame_limit(const boot_memory_map& map, u32 mapped_limit, u32 physical_bits, memory_cap* cap) {
    // Frames past the address width cannot be reached at all. Frames past the linear window
    // get records too (the high zone); the window only sets where low memory ends.
    u64 width_end = physical_bits >= 44 ? u64(1) << 44 : u64(1) << physical_bits;
    u32 width_pfn = u32(width_end >> page_shift) ? u32(width_end >> page_shift) : ~0u;
    u32 limit = 0;
    *cap = {};
    u64 bound_bytes = u64(width_pfn) << page_shift;
    for (u32 i = 0; i < map.count; i++) {
        const memory_range& r = map.ranges[i];
        if (r.type != firmware_map_usable) continue;
        u64 e = r.end >> page_shift;
        if (e > width_pfn) e = width_pfn;
        if ((r.start >> page_shift) < e && e > limit) limit = u32(e);
        if (r.end > bound_bytes) cap->left_out_bytes += r.end - (r.start > bound_bytes ? r.start : bound_bytes);
    }
    cap->by_width = cap->left_out_bytes != 0;
    cap->low_limit = limit < mapped_limit ? limit : mapped_limit;
    return limit;
}

bool memory_range_frames(const memory_range& r, u32 limit, u32* start, u32* end) {
    // Clipped before narrowing: a range far above the limit must not wrap onto low frames.
    u64 s = (r.start >> page_shift) + ((r.start & (page_size - 1)) != 0), e = r.end >> page_shift;
    if (e > limit) e = limit;
    if (s >= e) return false;
    *start = u32(s);
    *end = u32(e);
    return true;
}

}  // namespace kern
