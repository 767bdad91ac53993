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
    u32 low_limit;        // frames below this are low memory
    u32 high_frames;      // usable frames at or above it (the high zone's present pages)
};
extern memory_bringup_totals memory_totals;

// What the frame limit cut off: usable bytes of the map above it, and whether the address
// width (rather than room for the page records) set it; and where low memory ends.
struct memory_cap {
    u64 left_out_bytes;
    bool by_width;
    u32 low_limit;  // frames below both the frame limit and the linear window's end
};
// The frames that get records: usable RAM below what `physical_bits` of physical address
// reach. Those at or above `mapped_limit` (the linear window's end) are high memory.
u32 memory_frame_limit(const boot_memory_map& map, u32 mapped_limit, u32 physical_bits, memory_cap* cap);
// The whole frames of a range below `limit`: false when there are none.
bool memory_range_frames(const memory_range& r, u32 limit, u32* start, u32* end);

// Sizes the zones from a sanitised map: frames below `kernel_end_phys` (image and early
// tables) and in [hold_start, hold_end) stay out; frames at or above `mapped_limit` form the
// high zone; RAM the records cannot describe is logged as left out.
void memory_bringup_from_map(const boot_memory_map& map, u32 kernel_end_phys, u32 mapped_limit,
                             u64 hold_start, u64 hold_end, u32 physical_bits);
void memory_bringup(const boot_param_block& block);

}  // namespace kern
