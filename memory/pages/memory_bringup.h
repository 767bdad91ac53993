#pragma once
// Memory bring-up at start-up: the node's zones, the page-record array and the buddy lists
// from the boot block's memory map, then the object allocator.
#include "base/boot_memory_map.h"
#include "x86/cpu/boot_params.h"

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

// Frames [start, end) that start-up still uses and the allocator must not get.
struct frame_hold {
    u32 start, end;
};

// Sizes the zones from a sanitised map: frames from `image_start_phys` up to `kernel_end_phys`
// (image and early tables) and the held ranges stay out, RAM below the image serves the DMA and
// normal zones; frames at or above `mapped_limit` form the high zone; RAM the records cannot
// describe is logged as left out.
void memory_bringup_from_map(const boot_memory_map& map, u32 image_start_phys, u32 kernel_end_phys, u32 mapped_limit,
                             const frame_hold* holds, u32 hold_count, u32 physical_bits);
// `start_up_holds`: what the boot shim and the processors' start-up still hold below the
// image (the RAM disk is added here).
void memory_bringup(const boot_param_block& block, u32 image_start_phys, const frame_hold* start_up_holds,
                    u32 hold_count);

}  // namespace kern
