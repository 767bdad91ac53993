#pragma once
// Persistent kernel mappings of high-memory pages: a window of 512 page slots that a sleeping
// caller may keep, with a hash from page to kernel address.
#include "base/types.h"

namespace kern {

struct page_record;

constexpr u32 high_map_slots = 512;
// The window's 2 MB of kernel space: the directory entry just below the physical window.
constexpr uptr high_map_base = 0xc0000000u + 509u * 0x200000u;

extern u32 high_map_counts[high_map_slots];

void* high_page_address(page_record* page);
void* high_page_map(page_record* page);
void high_page_unmap(page_record* page);
void high_address_set(page_record* page, void* address);
void high_map_flush_unused();
long high_free_pages();
// Start-up: the window's page table.
void high_map_init();
// Host tests: the window's table (its entries are not reachable through the test's own tables).
u64* high_map_table_entries();

}  // namespace kern
