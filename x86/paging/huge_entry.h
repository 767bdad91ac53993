#pragma once
// The processor's half of huge pages: the middle-level (2 MB) entries that map them, found and
// created per address, tables of 2 MB entries shared between mappings of one file, and the page
// record behind such an entry. PAE's four top-level entries have no page-size bit, so no entry
// here maps 1 GB.
#include "base/types.h"

namespace kern {

struct address_space_record;
struct page_record;

constexpr u32 huge_span_2m = 0x200000u;
constexpr u32 huge_span_1g = 0x40000000u;

u64* huge_pte_find(address_space_record* space, uptr address);
u64* huge_pte_alloc_shared(address_space_record* space, uptr address, u32 size);
int huge_pmd_table_unshare(address_space_record* space, uptr* address, u64* entry);
page_record* huge_follow_addr_unsupported(address_space_record* space, uptr address, int write);
inline bool pmd_is_huge(u64 entry) { return entry & 0x80; }
inline bool pud_is_huge(u64 entry) { return entry & 0x80; }
page_record* huge_pmd_follow(address_space_record* space, uptr address, u64* entry, int write);
page_record* huge_pud_follow(address_space_record* space, uptr address, u64* entry, int write);
// Pins from a context that must not sleep: only what the lockless walk reaches.
long user_pages_pin_fast_irqsafe(uptr start, long count, bool write, page_record** pages);

}  // namespace kern
