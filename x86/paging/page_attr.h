#pragma once
// Protection and caching bits of kernel mappings: the linear window's 2 MB entries are kept
// whole where the whole 2 MB can carry the new bits and split into 4 KB entries otherwise;
// the linear-window alias of a changed frame is changed along (but for no-execute changes).
#include "base/types.h"

namespace kern {

struct page_record;
struct text_iterator;

struct attr_change_request {
    uptr* address;
    u64 set;
    u64 clear;
    u32 page_count;
    u32 flags;
    u32 frame;
    u8 force_split;
    u32 index;
    page_record** pages;
};

constexpr u32 attr_flush_needed = 0x1;
constexpr u32 attr_address_array = 0x2;
constexpr u32 attr_page_array = 0x4;

// Entries of the linear window by level: [1] 4 KB entries, [2] 2 MB entries.
extern u32 direct_map_page_counts[4];
// Frames of low memory the linear window maps (the alias pass skips frames above).
extern u32 lowmem_mapped_pfn_limit;
extern u8 pci_bios_in_use;
// Bounds that changes may never make executable-less (text) or writable (read-only data).
extern uptr attr_text_start, attr_text_end, attr_rodata_start, attr_rodata_end;

// The kernel entry of an address and its level (0 none, 1 4 KB, 2 2 MB, 3 1 GB).
u64* kernel_address_lookup(uptr address, int* level);
int attr_change_set_clear(uptr* address, u32 count, u64 set, u64 clear, bool force_split, u32 array_flags,
                          page_record** pages);

int memory_set_executable(uptr address, u32 count);
int memory_set_no_execute(uptr address, u32 count);
int memory_set_writable(uptr address, u32 count);
int memory_set_readonly(uptr address, u32 count);
int memory_set_not_present(uptr address, u32 count);
int memory_split_to_4k(uptr address, u32 count);
int memory_attr_uncached_raw(uptr address, u32 count);
int memory_set_uncached(uptr address, u32 count);
int memory_attr_write_combining_raw(uptr address, u32 count);
int memory_attr_write_back_raw(uptr address, u32 count);
int memory_set_write_back(uptr address, u32 count);
int pages_set_executable(page_record* page, u32 count);
int pages_set_no_execute(page_record* page, u32 count);
int pages_set_writable(page_record* page, u32 count);
int pages_set_readonly(page_record* page, u32 count);
int pages_set_uncached(page_record* page, u32 count);
int pages_set_write_back(page_record* page, u32 count);
int memory_set_write_combining(uptr address, u32 count);
// Arrays of single pages (addresses are aligned down, with one warning); type 8 is
// write-combining, 0x10 uncached-minus.
int address_array_set_type(uptr* addresses, u32 count, int type);
int address_array_set_uncached(uptr* addresses, u32 count);
int address_array_set_write_combining(uptr* addresses, u32 count);
int address_array_set_write_back(uptr* addresses, u32 count);
int page_array_set_type(page_record** pages, u32 count, int type);
int page_array_set_uncached(page_record** pages, u32 count);
int page_array_set_write_combining(page_record** pages, u32 count);
int page_array_set_write_back(page_record** pages, u32 count);
int direct_map_set_type(uptr address, u32 size, int type);

// Appends the linear window's sizes in 4 KB and in 2 MB entries to a memory-information text.
int direct_map_summary_show(text_iterator* it);

}  // namespace kern
