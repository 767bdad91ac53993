// Faults of huge-page regions: a missing 2 MB entry takes a page through the pool (honouring
// the reservations), a write to a read-only entry copies the page or makes it writable in
// place. All huge-page faults are serialised by huge_fault_mutex, so two faults of one file
// index never both take a page.
#include "base/lib/string.h"
#include "base/log.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "memory/cache/page_cache.h"
#include "memory/huge/huge_pages.h"
#include "memory/pages/page_alloc.h"
#include "memory/space/fault.h"
#include "memory/space/mm_assert.h"
#include "memory/space/pagetable.h"
#include "memory/space/rmap.h"
#include "memory/cache/file_index.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"
#include "x86/paging/fixmap.h"
#include "x86/paging/huge_entry.h"

namespace kern {

sleeping_mutex huge_fault_mutex = SLEEPING_MUTEX_INIT(huge_fault_mutex);

namespace {

inode_record* region_inode(const region_record* r) { return huge_file_inode(r->file); }

bool page_is_anon_owned(const page_record* p) { return (uptr(p->owner) & 3) == 1; }

// A fresh private page: owned by the region's anonymous record, its index in huge units.
void huge_anon_rmap_add_new(page_record* page, region_record* r, uptr address) {
    page->map_count = 0;
    page->owner = reinterpret_cast<void*>(uptr(r->anon) + 1);
    page->index = huge_region_index(r, address);
}

void huge_resched_point() {
    if (preemptible()) voluntary_resched();
}

// The parent's copy-on-write found the pool empty: the page is taken away from every child
// mapping it (they lose it for good and fault with a bus error), so the owner may keep it.
void children_unmap(region_record* r, page_record* page, uptr address) {
    file_mapping_record* m = &region_inode(r)->data;
    u32 index = u32((address - r->start) / user_page) + r->page_offset;
    u32 size = huge_pool_size(huge_region_pool(r));
    mutex_acquire(&m->region_mutex);
    for (region_record* s = nullptr; (s = mapping_index_next(&m->region_index, s, index, index));) {
        if (s == r || (s->private_word & huge_resv_owner)) continue;
        uptr a = s->start + uptr(index - s->page_offset) * user_page;
        huge_range_unmap_locked(s, a, a + size, page);
    }
    mutex_release(&m->region_mutex);
}

}  // namespace

u32 huge_region_index(const region_record* r, uptr address) {
    u32 order = huge_region_pool(r) ? huge_region_pool(r)->order : huge_pool_order;
    return u32((address - r->start) >> (order + page_shift)) + (r->page_offset >> order);
}

huge_pool* huge_region_pool(const region_record* r) {
    return r->file ? huge_inode_pool(region_inode(r)) : huge_default_pool();
}

u32 region_page_size(const region_record* r) {
    if (!(r->flags & rf_huge)) return user_page;
    return huge_pool_size(huge_region_pool(r));
}

u32 region_mmu_page_size(const region_record* r) { return region_page_size(r); }

u64 huge_entry_make(region_record* r, page_record* page, bool writable) {
    u64 e = pte_make(page_to_pfn(page), pte_mask_prot(r->protection)) | pte_accessed | pte_large;
    if (writable)
        e |= pte_write | pte_dirty;
    else
        e &= ~pte_write;
    return e;
}

void huge_page_clear(page_record* page, uptr, u32 pages) {
    for (u32 i = 0; i < pages; i++) {
        huge_resched_point();
        void* a = temp_map_atomic(page + i);
        memset(a, 0, page_size);
        temp_map_atomic_release(a);
    }
}

void huge_page_copy_user(page_record* fresh, page_record* old, uptr, region_record*, u32 pages) {
    for (u32 i = 0; i < pages; i++) {
        huge_resched_point();
        void* d = temp_map_atomic(fresh + i);
        void* s = temp_map_atomic(old + i);
        memcpy(d, s, page_size);
        temp_map_atomic_release(s);
        temp_map_atomic_release(d);
    }
}

void huge_page_copy(page_record* fresh, page_record* old) {
    huge_pool* pool = huge_pool_of_page(old);
    huge_page_copy_user(fresh, old, 0, nullptr, 1u << (pool ? pool->order : huge_pool_order));
}

// Entered and left with the space's table lock held.
u32 huge_copy_on_write(address_space_record* space, region_record* r, uptr address, u64* entry, u64 old,
                       page_record* cache_page) {
    huge_pool* pool = huge_region_pool(r);
    page_record* old_page = pfn_to_page(u32(pte_frame(old)));
    bool outside_reserve = false;
    for (;;) {
        // One mapping (map count 0, counted from -1) of a private page: it is this region's.
        if (old_page->map_count == 0 && page_is_anon_owned(old_page)) {
            old_page->owner = reinterpret_cast<void*>(uptr(r->anon) + 1);
            u64 e = huge_entry_make(r, old_page, true);
            pte_update_access(r, address, entry, e, true);
            return fault_write_done;
        }
        // The owner of the promise copies outside it: its promised pages stay for its own
        // first touches.
        if ((r->private_word & huge_resv_owner) && old_page != cache_page) outside_reserve = true;
        page_ref_get(old_page);
        spinlock_release(&space->table_lock);
        page_record* fresh = huge_page_pool_take(r, address, outside_reserve);
        if (is_err(fresh)) {
            long err = ptr_err(fresh);
            page_ref_drop(old_page);
            if (outside_reserve) {
                children_unmap(r, old_page, address);
                spinlock_acquire(&space->table_lock);
                if (pte_read(entry) == old) continue;  // now mapped once: reused above
                return 0;
            }
            spinlock_acquire(&space->table_lock);
            return u32(-err);
        }
        if (anon_region_prepare(r)) {
            page_ref_drop(fresh);
            page_ref_drop(old_page);
            spinlock_acquire(&space->table_lock);
            return fault_oom;
        }
        huge_page_copy_user(fresh, old_page, address, r, 1u << pool->order);
        page_flag_set(fresh, pg_uptodate);
        spinlock_acquire(&space->table_lock);
        if (pte_read(entry) == old) {
            pte_clear_flush(r, address, entry);
            pte_store(entry, huge_entry_make(r, fresh, true));
            rmap_remove(old_page);
            huge_anon_rmap_add_new(fresh, r, address);
            fresh = old_page;  // the reference of the replaced entry goes below
        }
        page_ref_drop(fresh);
        page_ref_drop(old_page);
        return fault_write_done;
    }
}

namespace {

u32 no_page(address_space_record* space, region_record* r, uptr address, u64* entry, u32 flags) {
    if (r->private_word & huge_resv_unmapped) {
        task_record* t = current_task();
        log_printf(KERN_WARNING "pid %d: huge page taken by its parent's copy-on-write\n", t ? t->thread_group_id : 0);
        return fault_bus_error;
    }
    inode_record* inode = region_inode(r);
    file_mapping_record* m = &inode->data;
    huge_pool* pool = huge_region_pool(r);
    u32 shift = pool->order + page_shift;
    u32 idx = huge_region_index(r, address);
    bool write = flags & fault_flag_write;
    bool anon = false;
    u32 ret = 0;
    page_record* page;
    for (;;) {
        page = page_cache_find_locked(m, idx);
        if (page) break;
        if (u64(idx) >= u64(inode_size_read(inode)) >> shift) return fault_bus_error;
        page = huge_page_pool_take(r, address, false);
        if (is_err(page)) return u32(-ptr_err(page));
        huge_page_clear(page, address, 1u << pool->order);
        page_flag_set(page, pg_uptodate);
        page_flag_set(page, pg_locked);
        if (r->flags & rf_may_share) {
            int err = page_cache_insert(page, m, idx, alloc_kernel);
            if (err) {
                page_flag_clear(page, pg_locked);
                page_ref_drop(page);
                if (err == -eexist) continue;
                return fault_oom;
            }
            spinlock_guard g(inode->lock);
            inode->blocks += huge_pool_size(pool) / 512;
        } else {
            if (anon_region_prepare(r)) {
                ret = fault_oom;
                goto backout_unlocked;
            }
            anon = true;
        }
        break;
    }
    // A private write copies next: its reservation record is made now, outside the table lock.
    if (write && !(r->flags & rf_shared) && huge_region_needs_reservation(r, address) < 0) {
        ret = fault_oom;
        goto backout_unlocked;
    }
    spinlock_acquire(&space->table_lock);
    if (u64(idx) >= u64(inode_size_read(inode)) >> shift || pte_read(entry) != 0) {
        spinlock_release(&space->table_lock);
        goto backout_unlocked;
    }
    {
        if (anon)
            huge_anon_rmap_add_new(page, r, address);
        else
            file_rmap_add(page);
        u64 e = huge_entry_make(r, page, (r->flags & (rf_write | rf_shared)) == (rf_write | rf_shared));
        pte_store(entry, e);
        if (write && !(r->flags & rf_shared)) ret = huge_copy_on_write(space, r, address, entry, e, page);
    }
    spinlock_release(&space->table_lock);
    page_unlock_and_wake(page);
    return ret;
backout_unlocked:
    page_unlock_and_wake(page);
    page_ref_drop(page);
    return ret;
}

}  // namespace

u32 huge_page_fault_handle(address_space_record* space, region_record* r, uptr address, u32 flags) {
    huge_pool* pool = huge_region_pool(r);
    address &= pool->mask;
    if (u64* found = huge_pte_find(space, address)) {
        u64 e = pte_read(found);
        // No marker entries are made for huge pages (no migration, no poisoning): one here
        // is a corrupt table.
        if (e && !pte_is_present(e)) {
            pte_report_bad(r, address, e, nullptr);
            return fault_bus_error;
        }
    }
    u64* entry = huge_pte_alloc_shared(space, address, huge_pool_size(pool));
    if (!entry) return fault_oom;
    bool write = flags & fault_flag_write;
    u32 ret = 0;
    mutex_acquire(&huge_fault_mutex);
    u64 e = pte_read(entry);
    if (!e) {
        ret = no_page(space, r, address, entry, flags);
        mutex_release(&huge_fault_mutex);
        return ret;
    }
    page_record* cache_page = nullptr;
    if (write && !(e & pte_write)) {
        if (huge_region_needs_reservation(r, address) < 0) {
            mutex_release(&huge_fault_mutex);
            return fault_oom;
        }
        if (!(r->flags & rf_may_share)) cache_page = page_cache_find_locked(&region_inode(r)->data, huge_region_index(r, address));
    }
    page_record* page = pfn_to_page(u32(pte_frame(e)));
    page_ref_get(page);
    if (page != cache_page) page_lock(page);
    spinlock_acquire(&space->table_lock);
    if (pte_read(entry) == e) {
        if (write && !(e & pte_write)) {
            ret = huge_copy_on_write(space, r, address, entry, e, cache_page);
        } else {
            u64 n = e | pte_accessed;
            if (write) n |= pte_dirty;
            if (n != e) pte_update_access(r, address, entry, n, write);
        }
    }
    spinlock_release(&space->table_lock);
    if (cache_page) {
        page_unlock_and_wake(cache_page);
        page_ref_drop(cache_page);
    }
    if (page != cache_page) page_unlock_and_wake(page);
    page_ref_drop(page);
    mutex_release(&huge_fault_mutex);
    return ret;
}

}  // namespace kern
