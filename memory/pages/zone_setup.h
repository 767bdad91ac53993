#pragma once
// Setting up the node's zones: the page-record array, the spans, the per-CPU page sets, the
// zone list, watermarks and reserves.
#include "memory/pages/page_alloc.h"

namespace kern {

extern u32 free_floor_kb;
extern int lower_zone_ratio[zone_count - 1];
extern u32 reserve_pages_total;
extern u32 commit_reserve_pages_total;

// Starts the node: frames [0, frame_limit) get records in `records` (all reserved), zone i
// spans [zone_end[i-1], zone_end[i]) (zone 0 from first_pfn). No frame is free afterwards.
// `block_flags` (zeroed here) holds the zones' page-block flags one after the other, each zone
// page_block_flag_words of its span; without it a built-in table serves spans up to 2 GB.
void memory_node_init(page_record* records, u32 first_pfn, u32 frame_limit, const u32 zone_end[zone_count],
                      u32* block_flags = nullptr);
u32 page_block_flag_words(u32 first_pfn, u32 end_pfn);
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

namespace kern {

struct tunable_entry;

// Tunables of the zones (the tunables tree lists their entries).
extern int cpu_list_fraction;
extern int cpu_list_fraction_min;
extern tunable_entry free_floor_kb_setting, lower_zone_ratio_setting, cpu_list_fraction_setting;
int free_floor_kb_handler(tunable_entry* e, int write, void* buffer, size_t* length, u64* position);
int lower_zone_ratio_handler(tunable_entry* e, int write, void* buffer, size_t* length, u64* position);
int cpu_list_fraction_handler(tunable_entry* e, int write, void* buffer, size_t* length, u64* position);

// Suspend keeps allocations off storage between freezing tasks and resuming devices.
extern u32 saved_alloc_mask;
void alloc_mask_restrict_io();
void alloc_mask_restore();
bool alloc_mask_storage_suspended();

u32 zone_free_capacity_sum(int highest);
u32 low_zone_free_capacity();
u32 all_zone_free_capacity();
// Resizes the zone's per-CPU lists for its present pages with every CPU halted.
void zone_cpu_lists_resize(zone_record* z);

// Page blocks out of the allocator's way while a range is worked on.
bool page_block_all_movable(zone_record* z, page_record* page);
bool page_block_removable(page_record* page);
int page_block_isolate(page_record* page);
void page_block_unisolate(page_record* page);

bool report_node_filtered(u32 filter, int node);
void free_area_report(u32 filter);

}  // namespace kern
