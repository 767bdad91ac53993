#pragma once
// Setting up the node's zones: the page-record array, the spans, the per-CPU page sets, the
// zone list, watermarks and reserves.
#include "memory/page_alloc.h"

namespace kern {

extern u32 free_floor_kb;
extern int lower_zone_ratio[zone_count - 1];
extern u32 reserve_pages_total;
extern u32 commit_reserve_pages_total;

// Starts the node: frames [0, frame_limit) get records in `records` (all reserved), zone i
// spans [zone_end[i-1], zone_end[i]) (zone 0 from first_pfn). No frame is free afterwards.
void memory_node_init(page_record* records, u32 first_pfn, u32 frame_limit, const u32 zone_end[zone_count]);
// Counts [start, end) as RAM of its zones.
void memory_range_present(u32 start_pfn, u32 end_pfn);
// Hands RAM frames [start, end) to the buddy lists.
void memory_range_free(u32 start_pfn, u32 end_pfn);
// After the frames are in: zone list, per-CPU page sets, reserves and watermarks.
void memory_node_finish();
// Before a CPU allocates for the first time after its per-CPU area was made: empty page sets
// and object-allocator records of its own.
void memory_cpu_prepare(int cpu);

void zone_watermarks_setup();
void lowmem_reserve_setup();
void reserve_totals_compute();
u32 cpu_batch_size(u32 present_pages);
void cpu_page_set_init(cpu_page_set* set, u32 batch);
zone_list_entry* zone_list_build(zone_list_entry* start);

}  // namespace kern
