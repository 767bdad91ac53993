#pragma once
// Which physical ranges are what. The full tree of memory and port regions is not built yet:
// this header declares what other subsystems ask of it, and core/kernel/range_tree_least.cpp answers
// from the firmware memory map alone.
#include "base/types.h"

namespace kern {

struct boot_memory_map;

// 1 when the frame is usable RAM, else 0.
int page_frame_is_ram(u32 frame);
// -1 when a mapping of device memory overlaps a region in an unsafe way, else 0.
int mapping_sanity_check(u64 address, u64 size);

// The map the least form reads (start-up hands over the sanitised firmware map; tests their
// own). Null means no RAM is known.
void ram_map_least_set(const boot_memory_map* map);

}  // namespace kern
