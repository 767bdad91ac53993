// What the memory tree answers: which frames are RAM, whether a device mapping overlaps a
// record unsafely, whether a page is claimed exclusively; and its first contents, the boot
// map's ranges.
#include "base/boot_memory_map.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "core/kernel/range_tree.h"

namespace kern {

namespace {

// Depth first: the first child, else the next sibling, else the next sibling of the nearest
// ancestor below the root that has one.
range_record* depth_first_next(range_record* r, const range_record* root) {
    if (r->child)
        return r->child;
    while (!r->sibling && r->parent && r->parent != root) r = r->parent;
    // Null when the climb ends at a top-level record without a sibling, which ends the callers'
    // loops.
    return r->sibling;
}

// The flags alone do not identify RAM: range_tree_boot_map_set gives the same flags to its records
// of every type, so the name has to match as well.
bool is_system_ram(const range_record* r) {
    return r->flags == range_flags_system_ram && r->name && strcmp(r->name, range_system_ram_name) == 0;
}

}  // namespace

// Calls back once for each top-level RAM record that has whole frames inside the request, in
// ascending order. A nonzero callback result stops the walk and is returned; -1 means the callback
// never ran.
int ram_range_walk(u32 first_frame, u32 frame_count, void* argument, ram_range_fn callback) {
    if (!frame_count)
        return -1;
    u64 start = u64(first_frame) << 12;
    // The last byte, inclusive: first frame 1 with a count of 2 gives 0x1000 to 0x2fff. Widening
    // before the shift keeps frames from 0x100000 up, at 4 GB and above, from being cut off.
    const u64 end = ((u64(first_frame) + frame_count) << 12) - 1;
    int result = -1;
    for (;;) {
        u64 found_start = 0, found_end = 0;
        bool found = false;
        {
            // The guard covers only the search. The bounds are copied out so that the callback
            // runs without the lock, and the next round searches again from the tree's root.
            rwlock_read_guard g(range_tree_lock);
            for (range_record* r = memory_resource_root.child; r; r = r->sibling) {
                // Siblings are in ascending order of start, so no later one can reach the request.
                if (r->start > end)
                    break;
                if (r->end < start || !is_system_ram(r))
                    continue;
                found_start = r->start;
                found_end = r->end;
                found = true;
                break;
            }
        }
        if (!found)
            return result;
        u64 s = found_start > start ? found_start : start;
        u64 e = found_end < end ? found_end : end;
        // The start rounds up and the end rounds down to whole frames: 0x1800 to 0x4fff gives
        // first 2 and after 5, three frames. A RAM piece smaller than a frame may give none, and
        // the callback is skipped.
        u64 first = (s >> 12) + ((s & 4095) != 0);
        u64 after = (e >> 12) + ((e & 4095) == 4095);
        if (after > first) {
            result = callback(u32(first), u32(after - first), argument);
            if (result)
                return result;
        }
        // Also keeps found_end + 1 from wrapping to 0 when a record ends at the top of the address
        // space.
        if (found_end >= end)
            return result;
        start = found_end + 1;
    }
}

int range_walk_found(u32, u32, void*) { return 1; }

// The walk gives 1 from range_walk_found or -1 when no RAM record covers the whole frame, so the
// comparison turns it into 1 or 0.
int page_frame_is_ram(u32 frame) { return ram_range_walk(frame, 1, nullptr, range_walk_found) == 1; }

int mapping_sanity_check(u64 address, u64 size) {
    if (!size)
        return 0;
    u64 last = address + size - 1;
    // A size that runs past the top of the address space is cut off there instead of wrapping to a
    // low address.
    if (last < address)
        last = ~0ull;
    rwlock_read_guard g(range_tree_lock);
    for (range_record* r = memory_resource_root.child; r; r = depth_first_next(r, &memory_resource_root)) {
        if (r->start > last || r->end < address)
            continue;
        // Containment is judged in whole pages: a mapping of 0x1800 to 0x27ff fits a record of
        // 0x1000 to 0x2fff. Only a record that the mapping sticks out of goes further.
        if ((r->start >> 12) <= (address >> 12) && (r->end >> 12) >= (last >> 12))
            continue;
        if (r->flags & range_flag_busy)
            continue;
        log_printf(KERN_WARNING "mapping [%#llx-%#llx] overlaps region [%#llx-%#llx] %s unsafely\n",
                   (unsigned long long)address, (unsigned long long)last, (unsigned long long)r->start,
                   (unsigned long long)r->end, r->name ? r->name : "");
        return -1;
    }
    return 0;
}

int busy_region_is_exclusive(u64 address) {
    if (!__atomic_load_n(&strict_memory_device_access, __ATOMIC_RELAXED))
        return 0;
    // Widened to the whole page, so a claim on a few registers counts for every address in the
    // same page.
    u64 page = address & ~u64(4095);
    u64 page_last = page + 4095;
    rwlock_read_guard g(range_tree_lock);
    for (range_record* r = memory_resource_root.child; r; r = depth_first_next(r, &memory_resource_root)) {
        // Children lie inside their parent and siblings are sorted, so the depth-first order has
        // ascending starts and nothing later can touch the page.
        if (r->start > page_last)
            break;
        if (r->end < page)
            continue;
        if ((r->flags & range_flag_busy) && (r->flags & range_flag_exclusive))
            return 1;
    }
    return 0;
}

// The boot map's ranges. Start-up fills them in before any allocator exists, so the records are
// static; a later call (tests) replaces them, handing their children back to the parent.
namespace {

range_record boot_map_records[boot_memory_map_max];
// Records in use fill the front of the array, from 0 up to this count.
u32 boot_map_record_count;

}  // namespace

void range_tree_boot_map_set(const boot_memory_map* map) {
    // Held across removal and refill, so readers taking the lock never see a half-replaced map.
    rwlock_write_guard g(range_tree_lock);
    for (u32 i = 0; i < boot_map_record_count; i++) {
        range_unlink_keep_children(&boot_map_records[i]);
        boot_map_records[i] = {};
    }
    boot_map_record_count = 0;
    if (!map)
        return;
    for (u32 i = 0; i < map->count && i < boot_memory_map_max; i++) {
        const memory_range& m = map->ranges[i];
        // The map's ends are exclusive and the tree's inclusive: 0x1000 to 0x2000 is stored as
        // 0x1000 to 0x1fff. An empty range would come out with its end before its start.
        if (m.end <= m.start)
            continue;
        range_record* r = &boot_map_records[boot_map_record_count];
        *r = {.start = m.start,
              .end = m.end - 1,
              .name = m.type == firmware_map_usable ? range_system_ram_name : boot_memory_type_name(m.type),
              .flags = range_flags_system_ram};
        // On an overlap the slot is cleared and the count stays put, so the next range reuses it
        // and the used records remain contiguous for the removal loop above.
        if (range_insert_over(&memory_resource_root, r)) {
            log_printf(KERN_ERR "memory map range [%#llx-%#llx] overlaps another\n", (unsigned long long)r->start,
                       (unsigned long long)r->end);
            *r = {};
            continue;
        }
        boot_map_record_count++;
    }
}

}  // namespace kern
