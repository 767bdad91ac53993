#pragma once
// Memory bring-up at start-up: the node's zones, the page-record array and the buddy lists
// from the boot block's memory map, then the object allocator.
#include "base/boot_memory_map.h"
#include "x86/boot_params.h"

namespace kern {

struct memory_bringup_totals {
    u64 usable_bytes;     // usable memory of the map
    u32 usable_frames;    // whole usable frames below the frame limit
    u32 kernel_frames;    // usable frames below that the kernel holds (image, tables, records, ramdisk)
    u32 free_frames;      // handed to the allocator
    u32 frame_limit;      // frames with a record
};
extern memory_bringup_totals memory_totals;

// Sizes the zones from a sanitised map: frames below `kernel_end_phys` (image and early
// tables) and in [hold_start, hold_end) stay out; only frames below `mapped_limit` (what the
// linear window maps) are used.
void memory_bringup_from_map(const boot_memory_map& map, u32 kernel_end_phys, u32 mapped_limit,
                             u64 hold_start, u64 hold_end);
void memory_bringup(const boot_param_block& block);

}  // namespace kern
