#pragma once
// The user page tables of an address space: tables allocated on demand, the page behind an
// entry, removal of the entries of a range through an unmap batch (pages are released only
// after the TLB flush), freeing of tables that became unused and the fork copy.
#include "base/linear_map.h"
#include "base/types.h"
#include "memory/space/address_space.h"
#include "x86/paging/page_table.h"

namespace kern {

struct address_space_record;
struct region_record;
struct page_record;
struct file_mapping_record;

constexpr uptr span_1g = 0x40000000u;
constexpr uptr span_2m = 0x200000u;

// The zero page: every read fault of untouched anonymous memory maps it, read-only.
extern page_record* zero_page;
extern u32 zero_page_frame;
int zero_page_init();

inline u64* top_entry_of(address_space_record* space, uptr address) { return &space->top_table[address >> 30]; }
// Tables always come from low memory, so the linear window reaches them.
inline u64* table_of(u64 entry) { return static_cast<u64*>(phys_to_virt(uptr(entry & pte_frame_mask))); }

// Walk helpers: the middle entry of an address below a top entry, the last-level entry below a
// middle entry.
u64* middle_entry_of(u64 top, uptr address);
u64* last_entry_of(u64 middle, uptr address);
bool top_entry_bad(u64 e);
bool middle_entry_bad(u64 e);

int pagetable_middle_alloc(address_space_record* space, u64* top, uptr address);
int pagetable_entry_table_alloc(address_space_record* space, region_record* r, u64* middle, uptr address);
// The last-level entry with the table lock held; null (lock not held) when a table was not had.
u64* pagetable_locked_entry(address_space_record* space, uptr address);
// The entry without allocating: null when a table is missing.
u64* pagetable_entry_find(address_space_record* space, uptr address);

page_record* pte_normal_page(region_record* r, uptr address, u64 entry);
void pagetable_top_clear_bad(u64* entry);
void pagetable_top_report_bad(u64* entry);
int pagetable_kernel_entry_table_alloc(u64* middle, uptr address);
void pagetable_middle_clear_bad(u64* entry);
void pte_report_bad(region_record* r, uptr address, u64 entry, page_record* page);
extern u32 pte_bad_reports;

// Unmap batches.
constexpr u32 unmap_batch_inline = 8;
constexpr u32 unmap_batch_extra_capacity = 1021;
constexpr u32 unmap_batch_extra_max = 9;
struct unmap_batch_page {
    unmap_batch_page* next;
    u32 count;
    u32 capacity;
    page_record* pages[unmap_batch_extra_capacity];
};
static_assert(sizeof(unmap_batch_page) == 4096);
struct unmap_batch_inline_part {
    unmap_batch_page* next;
    u32 count;
    u32 capacity;
    page_record* pages[unmap_batch_inline];
};
struct unmap_batch {
    address_space_record* space;
    u8 flags;
    u32 full_teardown;
    unmap_batch_inline_part* active;
    unmap_batch_inline_part first;
    u32 extra_count;
};
constexpr u8 unmap_flush_needed = 0x1;
constexpr u8 unmap_fast_mode = 0x2;  // one CPU possible: noted, but pages still wait for the flush

void unmap_batch_begin(unmap_batch* b, address_space_record* space, bool full);
u32 unmap_batch_add_page(unmap_batch* b, page_record* page);
void unmap_batch_flush(unmap_batch* b);
void unmap_batch_end(unmap_batch* b, uptr start, uptr end);
extern u32 unmap_batch_flushes;  // flushes that released pages (statistics)

struct unmap_details {
    region_record* nonlinear;
    file_mapping_record* check_mapping;
    u32 first_index;
    u32 last_index;
};

void region_range_unmap_entries(unmap_batch* b, region_record* r, uptr start, uptr end, u32* accounted,
                                unmap_details* details);
void regions_unmap_pages(unmap_batch* b, region_record* first, uptr start, uptr end, u32* accounted,
                         unmap_details* details);
void region_range_zap(region_record* r, uptr address, u32 size, unmap_details* details);
void regions_range_zap(region_record* r, uptr address, u32 size, unmap_details* details);
void file_mappings_unmap_range(file_mapping_record* m, u64 start, u64 length, bool even_private);

void pagetables_free_range(unmap_batch* b, uptr start, uptr end, uptr floor, uptr ceiling);
void pagetables_free_for_regions(unmap_batch* b, region_record* first, uptr floor, uptr ceiling);

int pagetables_copy_for_fork(address_space_record* child, address_space_record* parent, region_record* r);

}  // namespace kern
