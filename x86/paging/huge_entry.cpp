// Huge entries: a 2 MB mapping is a middle-level entry with bits 0 and 7 set. A table of such
// entries may serve several address spaces that map one file at the same offset modulo 1 GB;
// its page's reference count counts them.
//
//   space A top[i] ---+
//                     +--> middle table (count 2) --> 2 MB pages of the file
//   space B top[i] ---+
#include "x86/paging/huge_entry.h"

#include "memory/cache/file_index.h"
#include "memory/cache/page_cache.h"
#include "memory/huge/huge_pages.h"
#include "memory/pages/page_alloc.h"
#include "memory/space/mm_assert.h"
#include "memory/space/pagetable.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"

namespace kern {

namespace {

// The 2 MB slot of an address within its gigabyte.
u32 slot_of(uptr a) { return u32((a >> 21) & 511); }

bool gigabyte_inside(const region_record* r, uptr a) {
    uptr base = a & ~uptr(huge_span_1g - 1);
    return base >= r->start && u64(base) + huge_span_1g <= r->end;
}

// Points an empty top-level entry at another space's table for the same file offset, when one
// exists (file mapping's mutex held around the search).
void table_share(address_space_record* space, region_record* r, uptr address, u64* top) {
    file_mapping_record* m = &huge_file_inode(r->file)->data;
    u32 index = r->page_offset + u32((address - r->start) / user_page);
    page_record* table = nullptr;
    mutex_acquire(&m->region_mutex);
    for (region_record* s = nullptr; (s = mapping_index_next(&m->region_index, s, index, index));) {
        if (s == r) continue;
        uptr sa = s->start + uptr(index - s->page_offset) * user_page;
        if (slot_of(sa) != slot_of(address) || (s->flags & ~rf_locked) != (r->flags & ~rf_locked) ||
            !gigabyte_inside(s, sa) || !sa)
            continue;
        if (u64* found = huge_pte_find(s->owner, sa)) {
            table = virt_to_page(found);
            page_ref_get(table);
            break;
        }
    }
    if (table) {
        bool used = false;
        spinlock_acquire(&space->table_lock);
        if (!pte_read(top)) {
            pgd_slot_populate(space, top, page_address(table));
            used = true;
        }
        spinlock_release(&space->table_lock);
        if (!used) page_ref_drop(table);
    }
    mutex_release(&m->region_mutex);
}

}  // namespace

u64* huge_pte_find(address_space_record* space, uptr address) {
    u64 top = pte_read(top_entry_of(space, address));
    if (!(top & pte_present)) return nullptr;
    return middle_entry_of(top, address);
}

u64* huge_pte_alloc_shared(address_space_record* space, uptr address, u32 size) {
    // A 1 GB size would be a top-level entry, which PAE reserves: none is ever made.
    if (size == huge_span_1g) return nullptr;
    mm_assert(size == huge_span_2m);
    u64* top = top_entry_of(space, address);
    if (!pte_read(top)) {
        region_record* r = region_find(space, address);
        if (r && r->start <= address && r->file && (r->flags & rf_may_share) && gigabyte_inside(r, address))
            table_share(space, r, address, top);
        if (!pte_read(top) && pagetable_middle_alloc(space, top, address)) return nullptr;
    }
    u64* entry = middle_entry_of(pte_read(top), address);
    u64 e = pte_read(entry);
    // A table of 4 KB entries where a huge page belongs: refused rather than overwritten.
    if (e && !pmd_is_huge(e)) return nullptr;
    return entry;
}

int huge_pmd_table_unshare(address_space_record* space, uptr* address, u64* entry) {
    page_record* table = virt_to_page(entry);
    u32 count = page_ref_count(table);
    mm_assert(count != 0);
    if (count == 1) return 0;
    u64* top = top_entry_of(space, *address);
    u64 seen = pte_read(top);
    __sync_bool_compare_and_swap(top, seen, u64(0));
    page_ref_drop(table);
    // The caller steps by 2 MB: it goes on at the next gigabyte.
    *address = ((*address + huge_span_1g) & ~uptr(huge_span_1g - 1)) - huge_span_2m;
    return 1;
}

page_record* huge_follow_addr_unsupported(address_space_record*, uptr, int) { return err_ptr<page_record>(-einval); }

page_record* huge_pmd_follow(address_space_record*, uptr address, u64* entry, int) {
    u64 e = pte_read(entry);
    if (!e) return nullptr;
    return pfn_to_page(u32(pte_frame(e))) + ((address & (huge_span_2m - 1)) >> page_shift);
}

page_record* huge_pud_follow(address_space_record*, uptr address, u64* entry, int) {
    u64 e = pte_read(entry);
    if (!e) return nullptr;
    return pfn_to_page(u32(pte_frame(e))) + ((address & (huge_span_1g - 1)) >> page_shift);
}

}  // namespace kern
