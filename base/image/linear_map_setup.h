#pragma once
// Start-up's extension of the early mapping to all of low memory.
#include "base/boot_memory_map.h"

namespace kern {

// Maps physical memory from the end of the early tables' range up to the end of usable RAM
// in `map` (capped at linear_map_cap) with 2 MB directory entries, sets linear_map_pfn_limit
// and flushes the TLB. Both the linear window and the identity range see the new entries.
void linear_map_extend(const boot_memory_map& map);

}  // namespace kern
