// Walks from a page to the entries that map it: ageing, write-protection for write-back,
// unmapping for reclaim and the walk that finds whether another locked region still maps a
// page. Anonymous pages are found through their record's chain list (oldest first), file pages
// through the mapping's index of regions.
#include "core/process/task_record.h"
#include "memory/groups/memgroup.h"
#include "memory/cache/file_index.h"
#include "memory/merging/merge.h"
#include "memory/space/mlock.h"
#include "memory/space/mm_assert.h"
#include "memory/pages/page_alloc.h"
#include "memory/cache/page_cache.h"
#include "memory/space/pagetable.h"
#include "memory/space/rmap.h"
#include "vfs/files/open_file.h"

namespace kern {

namespace {

// Two walkers turn a page into (region, address) pairs and hand each to a callback, keeping the
// record's lock or the mapping's region mutex for the whole walk; ageing, write-protection and
// unmapping differ mainly in that callback. The callback returns false to stop, and what it leaves
// in result becomes the walk's answer. The per-mapping steps find the entry under the space's
// table lock and pass over a region where none is found. A walk gives -1 when the page has no
// record or mapping.
template <typename Fn>
int anon_walk(page_record* page, Fn&& fn) {
    anon_region_record* a = anon_record_lock_for_page(page);
    if (!a) return -1;
    int result = 0;
    list_for_each(n, &a->chain_list) {
        region_record* r = list_entry(n, anon_chain_record, record_link)->region;
        long address = page_address_in_region(page, r);
        // Only -4095 to -1 count as errors: -14 skips the region, while an address with its top
        // bit set, though negative as a long, is still walked.
        if (address < 0 && address > -4096) continue;
        if (!fn(r, uptr(address), &result)) break;
    }
    anon_record_unlock(a);
    return result;
}

template <typename Fn>
int file_walk(page_record* page, Fn&& fn) {
    file_mapping_record* m = page_mapping(page);
    if (!m) return -1;
    int result = 0;
    mutex_acquire(&m->region_mutex);
    // Passing r back in continues from the region last visited; the equal bounds limit the search
    // to this page's own index.
    for (region_record* r = nullptr; (r = mapping_index_next(&m->region_index, r, page->index, page->index));) {
        long address = page_address_in_region(page, r);
        if (address < 0 && address > -4096) continue;
        if (!fn(r, uptr(address), &result)) break;
    }
    mutex_release(&m->region_mutex);
    return result;
}

}  // namespace

namespace {
// Whether the region's space belongs to the memory group (or to a group below it).
bool space_in_group(const region_record* r, memgroup_record* group) {
    address_space_record* space = r->owner;
    task_record* owner = space ? __atomic_load_n(&space->owner, __ATOMIC_ACQUIRE) : nullptr;
    return owner && memgroup_task_member(owner, group);
}
}  // namespace

int page_referenced_one(page_record* page, region_record* r, uptr address, int* budget, u32* flags) {
    address_space_record* space = r->owner;
    u64* pte = page_entry_find_locked(page, space, address, false);
    if (!pte) return 0;
    int referenced = 0;
    if (r->flags & rf_locked) {
        *budget = 0;
        *flags |= rf_locked;
    } else {
        // The clear comes first in the condition, so a sequential region loses its accessed bit
        // too but does not count as a reference.
        if (pte_accessed_clear_flush(r, address, pte) && !(r->flags & rf_sequential)) referenced = 1;
        (*budget)--;
        *flags |= r->flags;
    }
    spinlock_release(&space->table_lock);
    return referenced;
}

int page_referenced(page_record* page, bool locked, void* memory_group, u32* region_flags) {
    auto* group = static_cast<memgroup_record*>(memory_group);
    *region_flags = 0;
    if (page->map_count < 0 || !page->owner) return 0;
    // Shared pages of the merging scanner are found through their items.
    if (page_is_merged(page)) {
        bool took = !locked && page_trylock(page);
        // A page lock held elsewhere is not waited for; the page is reported as referenced
        // instead.
        if (!locked && !took) return 1;
        int referenced = merge_page_references(page, memory_group, region_flags);
        if (took) page_unlock_and_wake(page);
        return referenced;
    }
    bool anon = (uptr(page->owner) & 3) == 1;
    bool took = false;
    if (!anon && !locked) {
        if (!page_trylock(page)) return 1;
        took = true;
    }
    // The map count is -1 based, so a count of 2 gives a budget of 3. The walk ends once that many
    // entries were seen, or at the first locked region, which sets the budget to 0.
    int budget = page->map_count + 1;
    int referenced = 0;
    auto one = [&](region_record* r, uptr address, int*) {
        // Group reclaim counts only the group's own mappings of the page.
        if (group && !space_in_group(r, group)) return true;
        referenced += page_referenced_one(page, r, address, &budget, region_flags);
        return budget > 0;
    };
    if (anon)
        anon_walk(page, one);
    else
        file_walk(page, one);
    if (took) page_unlock_and_wake(page);
    return referenced;
}

int page_write_protect_all(page_record* page) {
    mm_assert(page_flag_test(page, pg_locked));
    if (page->map_count < 0 || (uptr(page->owner) & 1)) return 0;
    int cleaned = 0;
    file_walk(page, [&](region_record* r, uptr address, int*) {
        // Writes through a private region do not reach the file page, so only shared mappings are
        // protected.
        if (!(r->flags & rf_shared)) return true;
        u64* pte = page_entry_find_locked(page, r->owner, address, true);
        if (!pte) return true;
        u64 e = pte_read(pte);
        if (e & (pte_dirty | pte_write)) {
            // The entry is emptied and flushed before the new value goes in, so no CPU can write
            // through a stale translation. The new value is built from old, not e, because the
            // hardware may have set bits since the first read.
            u64 old = pte_clear_flush(r, address, pte);
            pte_store(pte, old & ~(pte_dirty | pte_write));
            cleaned++;
        }
        spinlock_release(&r->owner->table_lock);
        return true;
    });
    return cleaned;
}

// Handles one mapping. unmap_again lets the walk go on, whether or not this entry was removed;
// unmap_failed and unmap_locked stop it.
int page_unmap_one(page_record* page, region_record* r, uptr address, u32 flags) {
    address_space_record* space = r->owner;
    u64* pte = page_entry_find_locked(page, space, address, false);
    if (!pte) return unmap_again;
    if (!(flags & unmap_ignore_locked)) {
        if (r->flags & rf_locked) {
            spinlock_release(&space->table_lock);
            // The table spinlock is dropped first, and the semaphore is only tried because the
            // walk still holds its own mutex. The flag is then read again under the semaphore,
            // since the region may have been unlocked in between.
            if (!rw_sem_try_read(&space->region_sem)) return unmap_again;
            bool still = r->flags & rf_locked;
            rw_sem_release_read(&space->region_sem);
            if (!still) return unmap_again;
            page_lock_locked(page);
            return unmap_locked;
        }
        if ((flags & 0xff) == unmap_action_unlock_walk) {
            spinlock_release(&space->table_lock);
            return unmap_again;
        }
    }
    // A recently used page stays mapped, but its accessed bit is now clear, so a later attempt can
    // succeed if nobody touches it meanwhile.
    if (!(flags & unmap_ignore_access) && pte_accessed_clear_flush(r, address, pte)) {
        spinlock_release(&space->table_lock);
        return unmap_failed;
    }
    u64 old = pte_clear_flush(r, address, pte);
    if (old & pte_dirty) page_mark_dirty(page);
    u32 rss = u32(space->resident[resident_file] + space->resident[resident_anon]);
    // The peak is raised before the count drops: with 120 pages resident and a peak of 110, the
    // peak becomes 120 and the count 119.
    if (rss > space->hiwater_resident) space->hiwater_resident = rss;
    int item = (uptr(page->owner) & 1) ? resident_anon : resident_file;
    __atomic_fetch_sub(&space->resident[item], 1, __ATOMIC_RELAXED);
    rmap_remove(page);
    spinlock_release(&space->table_lock);
    // The mapping's reference goes last. The walk still reads the page's map count afterwards, so
    // the caller needs a reference of its own.
    page_ref_drop(page);
    return unmap_again;
}

int page_unmap_anon(page_record* page, u32 flags) {
    int r = anon_walk(page, [&](region_record* region, uptr address, int* result) {
        *result = page_unmap_one(page, region, address, flags);
        return *result == unmap_again && page->map_count >= 0;
    });
    // Both -1 (no record) and 0 (no region visited) mean nothing stopped the walk, so they become
    // unmap_again.
    return r < 0 || r == 0 ? unmap_again : r;
}

int page_unmap_all(page_record* page, u32 flags) {
    int r = file_walk(page, [&](region_record* region, uptr address, int* result) {
        *result = page_unmap_one(page, region, address, flags);
        return *result == unmap_again && page->map_count >= 0;
    });
    if (r < 0 || r == 0) r = unmap_again;
    if (r != unmap_again || page->map_count < 0) return r;
    // Nonlinear regions map pages at offsets their index cannot find: left mapped, so reclaim
    // keeps the page (the cluster walk over them is not built).
    file_mapping_record* m = page_mapping(page);
    if (m && !list_empty(&m->nonlinear_regions) && (flags & 0xff) != unmap_action_unlock_walk) return unmap_failed;
    return r;
}

int page_unmap(page_record* page, u32 flags) {
    mm_assert(page_flag_test(page, pg_locked));
    // Merged pages are tested first, as an owner word with its low bit set would otherwise take
    // the anonymous path.
    int r = page_is_merged(page) ? merge_page_unmap(page, flags)
            : (uptr(page->owner) & 1) ? page_unmap_anon(page, flags) : page_unmap_all(page, flags);
    // A map count below zero means the last mapping is gone, which turns even unmap_again into
    // unmap_done; unmap_locked is kept.
    if (r != unmap_locked && page->map_count < 0) r = unmap_done;
    return r;
}

// For pages that are not merged this changes no entry: each unlocked mapping is passed over, and a
// locked one ends the walk with unmap_locked.
int page_unlock_walk(page_record* page) { return page_unmap(page, unmap_action_unlock_walk); }

}  // namespace kern
