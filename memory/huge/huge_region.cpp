// Huge-page regions in whole huge pages: removal of their entries, the fork copy, pinning and
// protection change. Entries change under the space's table lock; pages go back only after
// the TLB flush that follows their removal.
#include "core/log/warn.h"
#include "memory/cache/file_index.h"
#include "memory/cache/page_cache.h"
#include "memory/huge/huge_pages.h"
#include "memory/pages/page_alloc.h"
#include "memory/space/fault.h"
#include "memory/space/mm_assert.h"
#include "memory/space/pagetable.h"
#include "memory/space/rmap.h"
#include "vfs/objects/inode.h"
#include "x86/paging/huge_entry.h"

namespace kern {

namespace {

// Pages removed but not yet released: they wait for the flush. A small batch on the stack;
// when it fills the lock is dropped, the TLBs flushed and the pages let go.
constexpr u32 batch_size = 16;

void batch_release(address_space_record* space, page_record** pages, u32* n) {
    if (!*n) return;
    mm_tlb_flush(space);
    for (u32 i = 0; i < *n; i++) page_ref_drop(pages[i]);
    *n = 0;
}

}  // namespace

void huge_range_unmap_locked(region_record* r, uptr start, uptr end, page_record* ref_page) {
    if (!(r->flags & rf_huge)) warn_file_line_fmt(__FILE__, __LINE__, "huge unmap of a region without huge pages\n");
    address_space_record* space = r->owner;
    u32 size = huge_pool_size(huge_region_pool(r));
    mm_assert(!(start & (size - 1)) && !(end & (size - 1)));
    page_record* pages[batch_size];
    u32 n = 0;
    bool flush = false;
    spinlock_acquire(&space->table_lock);
    for (uptr a = start; a < end && a >= start; a += size) {
        u64* entry = huge_pte_find(space, a);
        if (!entry) continue;
        if (huge_pmd_table_unshare(space, &a, entry)) {
            flush = true;
            continue;
        }
        u64 e = pte_read(entry);
        if (!e || !pte_is_present(e)) continue;
        page_record* page = pfn_to_page(u32(pte_frame(e)));
        if (ref_page) {
            if (page != ref_page) continue;
            // This region loses the page for good: its later faults fail.
            r->private_word |= huge_resv_unmapped;
        }
        u64 old = pte_take(entry);
        flush = true;
        if (old & pte_dirty) page_flag_set(page, pg_dirty);
        rmap_remove(page);
        pages[n++] = page;
        if (ref_page) break;
        if (n == batch_size) {
            spinlock_release(&space->table_lock);
            batch_release(space, pages, &n);
            flush = false;
            spinlock_acquire(&space->table_lock);
        }
    }
    spinlock_release(&space->table_lock);
    if (flush && !n) mm_tlb_flush(space);
    batch_release(space, pages, &n);
}

void huge_range_unmap(region_record* r, uptr start, uptr end, page_record* ref_page) {
    file_mapping_record* m = &huge_file_inode(r->file)->data;
    mutex_acquire(&m->region_mutex);
    huge_range_unmap_locked(r, start, end, ref_page);
    // A region on its way out never lends its tables to a new sharer.
    r->flags &= ~rf_may_share;
    mutex_release(&m->region_mutex);
}

int huge_tables_copy_for_fork(address_space_record* child, address_space_record* parent, region_record* r) {
    bool cow = (r->flags & (rf_shared | rf_may_write)) == rf_may_write;
    u32 size = huge_pool_size(huge_region_pool(r));
    bool protected_any = false;
    int err = 0;
    for (uptr a = r->start; a < r->end; a += size) {
        u64* src = huge_pte_find(parent, a);
        if (!src) continue;
        u64* dst = huge_pte_alloc_shared(child, a, size);
        if (!dst) {
            err = -enomem;
            break;
        }
        if (dst == src) continue;  // a shared table: the entries are the same
        spinlock_acquire(&child->table_lock);
        spinlock_acquire(&parent->table_lock);
        u64 e = pte_read(src);
        if (e && pte_is_present(e)) {
            if (cow && (e & pte_write)) {
                __atomic_fetch_and(reinterpret_cast<u32*>(src), ~u32(pte_write), __ATOMIC_SEQ_CST);
                e &= ~pte_write;
                protected_any = true;
            }
            page_record* page = pfn_to_page(u32(pte_frame(e)));
            page_ref_get(page);
            __atomic_fetch_add(&page->map_count, 1, __ATOMIC_RELAXED);
            pte_store(dst, e);
        }
        spinlock_release(&parent->table_lock);
        spinlock_release(&child->table_lock);
    }
    if (protected_any) mm_tlb_flush(parent);
    return err;
}

long huge_pages_pin(address_space_record* space, region_record* r, page_record** pages, region_record** regions,
                    uptr* position, long* remaining, long index, u32 lookup) {
    huge_pool* pool = huge_region_pool(r);
    inode_record* inode = huge_file_inode(r->file);
    uptr vaddr = *position;
    long left = *remaining;
    long i = index;
    bool write = lookup & lookup_write;
    u32 per_page = 1u << pool->order;
    spinlock_acquire(&space->table_lock);
    while (vaddr < r->end && left) {
        u64* entry = huge_pte_find(space, vaddr & pool->mask);
        u64 e = entry ? pte_read(entry) : 0;
        bool absent = !e || !pte_is_present(e);
        if (absent && (lookup & lookup_dump)) {
            // A core dump reads holes of a file as nothing, never faults them in.
            page_record* cached = page_cache_find(&inode->data, huge_region_index(r, vaddr));
            if (!cached) {
                left = 0;
                break;
            }
            page_ref_drop(cached);
        }
        if (absent || (write && !(e & pte_write))) {
            spinlock_release(&space->table_lock);
            u32 ret = huge_page_fault_handle(space, r, vaddr, write ? fault_flag_write : 0);
            spinlock_acquire(&space->table_lock);
            if (!(ret & fault_error_set)) continue;
            left = 0;
            break;
        }
        page_record* head = pfn_to_page(u32(pte_frame(e)));
        u32 offset = u32((vaddr & ~pool->mask) >> page_shift);
        // Every base page of this entry in one go, without walking it again.
        do {
            if (pages) {
                page_record* p = head + offset;
                if (!page_flag_test(p, pg_tail) || !page_ref_take_tail(p)) page_ref_get(p);
                pages[i] = p;
            }
            if (regions) regions[i] = r;
            vaddr += user_page;
            offset++;
            left--;
            i++;
        } while (vaddr < r->end && left && offset < per_page);
    }
    spinlock_release(&space->table_lock);
    *remaining = left;
    *position = vaddr;
    return i ? i : -efault;
}

void huge_protection_change(region_record* r, uptr start, uptr end, u64 protection) {
    mm_assert(start < end);
    address_space_record* space = r->owner;
    u32 size = huge_pool_size(huge_region_pool(r));
    file_mapping_record* m = &huge_file_inode(r->file)->data;
    constexpr u64 kept = pte_frame_mask | pte_accessed | pte_dirty | pte_pwt | pte_pcd;
    bool changed = false;
    mutex_acquire(&m->region_mutex);
    spinlock_acquire(&space->table_lock);
    for (uptr a = start; a < end && a >= start; a += size) {
        u64* entry = huge_pte_find(space, a);
        if (!entry) continue;
        if (huge_pmd_table_unshare(space, &a, entry)) {
            changed = true;
            continue;
        }
        u64 e = pte_read(entry);
        if (!e || !pte_is_present(e)) continue;
        u64 old = pte_take(entry);
        pte_store(entry, (old & kept) | pte_mask_prot(protection) | pte_large);
        changed = true;
    }
    spinlock_release(&space->table_lock);
    if (changed) mm_tlb_flush(space);
    mutex_release(&m->region_mutex);
}

}  // namespace kern
