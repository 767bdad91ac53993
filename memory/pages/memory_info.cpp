// The memory half of the system-information record.
#include "irq_time/time/system_info.h"
#include "memory/space/commit.h"
#include "memory/space/high_map.h"
#include "memory/pages/page_alloc.h"
#include "vfs/block/block_device.h"

namespace kern {

void memory_info_fill(system_info_record* info) {
    u32 ram = ram_pages_total;
    // Bring-up sets ram_pages_total to the frames it handed to the allocator; while that is still
    // 0, the zones' present pages stand in.
    if (!ram)
        for (const zone_record& z : memory_node.zones) ram += z.present_pages;
    // The counter is signed; without the clamp below, -1 would be reported as 4294967295 free
    // pages.
    long free = global_stat_read(stat_free_pages);
    info->total_ram = ram;
    info->free_ram = free < 0 ? 0 : u32(free);
    info->shared_ram = 0;
    info->buffer_ram = block_device_pages_total();
    info->total_high = memory_node.zones[zone_highmem].present_pages;
    info->free_high = u32(high_free_pages());
    info->mem_unit = 4096;
}

}  // namespace kern
