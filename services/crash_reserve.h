#pragma once
// The memory kept at boot for a crash kernel: "crash_reserve=<size>@<start>" on the boot line
// (K, M or G suffixes) takes that range out of the allocator and marks it busy.
#include "base/boot_memory_map.h"
#include "memory/pages/memory_bringup.h"
#include "services/new_kernel_image.h"

namespace kern {

// The option's range checked against the memory map, the ranges start-up keeps (`busy`) and
// the end of low memory: 0 with *out set; -2 without the option; -22 (logged) when refused.
int crash_reserve_parse(const char* line, size_t max, const boot_memory_map* map, const frame_hold* busy,
                        u32 busy_count, u64 low_limit, crash_range* out);
// Start-up: the reservation taken (crash_reserved_range set, a busy record in the range tree)
// and the frames the allocator must not get; {0, 0} without one.
frame_hold crash_reserve_boot(const char* line, size_t max, const boot_memory_map* map, const frame_hold* busy,
                              u32 busy_count, u64 low_limit);

}  // namespace kern
