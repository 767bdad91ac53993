#pragma once
// The low-memory scanner: some firmware writes below 1 MB long after it handed the machine
// over. When enabled at boot ("lowmem_scan=<seconds>"), the free pages of that range are taken
// out of use at start-up and checked every period: a word that is no longer zero is reported
// and cleared.
#include "base/types.h"

namespace kern {

struct work_item;

struct lowmem_scan_area {
    u64 start;  // physical
    u64 size;   // bytes
};
constexpr u32 lowmem_scan_areas_max = 8;
extern lowmem_scan_area lowmem_scan_areas[lowmem_scan_areas_max];
extern u32 lowmem_scan_area_count;
extern bool lowmem_scan_enabled;
extern u32 lowmem_scan_period_s;

// Reads the boot option from the command line: enabled with its period, or off.
void lowmem_scan_option_parse(const char* line, size_t max);
// Takes the free pages of 64 KB .. 640 KB from the page allocator as the areas; their count.
u32 lowmem_scan_areas_take();
// Start-up, once the system work queue exists: nothing unless enabled with a period and
// areas; else the first scan is queued now.
int lowmem_scan_start();
void lowmem_scan_work(work_item* w);
// One pass over the areas (only while enabled): the number of words found and cleared.
u32 lowmem_scan_run();

}  // namespace kern
