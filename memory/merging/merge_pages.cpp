// Merging and unmerging one page, the registration of spaces, the advice call's part and the
// reverse-mapping walks of shared pages.
#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "memory/cache/page_cache.h"
#include "memory/merging/merge.h"
#include "memory/objects/slab.h"
#include "memory/pages/page_alloc.h"
#include "memory/reclaim/lru.h"
#include "memory/groups/memgroup.h"
#include "memory/space/fault.h"
#include "memory/space/mlock.h"
#include "memory/space/mmap.h"
#include "memory/space/pagetable.h"
#include "memory/space/rmap.h"
#include "x86/task/thread.h"

namespace kern {

extern slab_cache_record* merge_slot_cache;
merge_space_slot* merge_hash[merge_hash_buckets];

namespace {

bool space_has_users(const address_space_record* s) { return __atomic_load_n(&s->user_count, __ATOMIC_ACQUIRE) > 0; }

bool signal_waiting() {
    task_record* t = current_task();
    return t && t->stack && thread_flag_test(t->stack, tif_signal_pending);
}

// Makes the page's entry read-only and clean; the entry's value in *entry. Fails (with the
// entry as it was) when someone beyond its mappings and the scanner holds the page, as I/O
// in flight does: that holder may still write it.
int write_protect(region_record* r, page_record* page, uptr address, u64* entry) {
    address_space_record* space = r->owner;
    u64* pte = page_entry_find_locked(page, space, address, false);
    if (!pte) return -efault;
    u64 e = pte_read(pte);
    int err = 0;
    if (e & (pte_write | pte_dirty)) {
        u64 old = pte_clear_flush(r, address, pte);
        if (page_ref_count(page) != u32(page->map_count + 2)) {
            pte_store(pte, old);
            err = -efault;
        } else {
            if (old & pte_dirty) page_mark_dirty(page);
            e = old & ~(pte_write | pte_dirty);
            pte_store(pte, e);
        }
    }
    spinlock_release(&space->table_lock);
    *entry = e;
    return err;
}

// Points the entry that maps page at shared instead; `expected` is the write-protected entry.
int replace_page(region_record* r, page_record* page, page_record* shared, uptr address, u64 expected) {
    address_space_record* space = r->owner;
    u64* pte = pagetable_entry_find(space, address);
    if (!pte) return -efault;
    spinlock_acquire(&space->table_lock);
    if (pte_read(pte) != expected) {
        spinlock_release(&space->table_lock);
        return -efault;
    }
    page_ref_get(shared);
    // A shared page only counts its mappings: its owner word stays on its node.
    __atomic_fetch_add(&shared->map_count, 1, __ATOMIC_RELAXED);
    pte_clear_flush(r, address, pte);
    pte_store(pte, pte_make(page_to_pfn(shared), pte_mask_prot(r->protection)) & ~pte_write);
    rmap_remove(page);
    spinlock_release(&space->table_lock);
    page_ref_drop(page);  // the reference of the entry just replaced
    return 0;
}

merge_space_slot* slot_find(address_space_record* space) {
    for (merge_space_slot* s = merge_hash[merge_hash_bucket(space)]; s; s = s->hash_next)
        if (s->space == space) return s;
    return nullptr;
}

}  // namespace

int merge_page_into(merge_item* item, page_record* page, page_record* shared) {
    address_space_record* space = item->space;
    uptr address = merge_item_page_address(item);
    int err = -efault;
    rw_sem_read(&space->region_sem);
    region_record* r = space_has_users(space) ? region_find(space, address) : nullptr;
    if (!r || r->start > address) goto out;
    if (page == shared) {
        err = 0;
    } else {
        if (!(r->flags & rf_mergeable) || !(uptr(page->owner) & 1) || !page_trylock(page)) goto out;
        u64 entry;
        page_record* locked = page;
        if (write_protect(r, page, address, &entry) == 0) {
            if (!shared) {
                // A shared page whose node comes once its partner has joined it.
                __atomic_store_n(&page->owner, reinterpret_cast<void*>(page_owner_merged), __ATOMIC_RELEASE);
                page_record_access(page);
                err = 0;
            } else if (merge_pages_compare(page, shared) == 0) {
                err = replace_page(r, page, shared, address, entry);
            }
        }
        if (!err && shared && (r->flags & rf_locked)) {
            page_unlock_locked(page);
            if (!page_flag_test(shared, pg_mlocked)) {
                page_unlock_and_wake(page);
                page_lock(shared);
                page_lock_locked(shared);
                locked = shared;
            }
        }
        page_unlock_and_wake(locked);
    }
    if (!err && r->anon) {
        item->anon = r->anon->root;
        __atomic_fetch_add(&item->anon->ref_count, 1, __ATOMIC_RELAXED);
    }
out:
    rw_sem_release_read(&space->region_sem);
    return err;
}

int merge_break_one(region_record* r, uptr address) {
    u32 result = 0;
    do {
        voluntary_resched();
        page_record* page = page_lookup_for_pin(r, address, lookup_get);
        if (is_err_or_null(page)) break;
        result = page_is_merged(page) ? fault_entry(r->owner, r, address, fault_flag_write) : fault_write_done;
        page_ref_drop(page);
    } while (!(result & (fault_write_done | fault_bus_error | fault_oom)));
    return (result & fault_oom) ? -enomem : 0;
}

int merge_unmerge_range(region_record* r, uptr start, uptr end) {
    for (uptr a = start; a < end && space_has_users(r->owner); a += page_size) {
        if (signal_waiting()) return -512;
        if (int err = merge_break_one(r, a)) return err;
    }
    return 0;
}

int merge_advice(region_record* r, uptr start, uptr end, int advice, u32* flags) {
    address_space_record* space = r->owner;
    switch (advice) {
    case 12:
        if (*flags & merge_region_excluded) return 0;
        if (!(__atomic_load_n(&space->flags, __ATOMIC_RELAXED) & space_flag_mergeable))
            if (int err = merge_space_register(space)) return err;
        *flags |= rf_mergeable;
        return 0;
    case 13:
        if (!(*flags & rf_mergeable)) return 0;
        if (r->anon)
            if (int err = merge_unmerge_range(r, start, end)) return err;
        *flags &= ~rf_mergeable;
        return 0;
    default: return 0;
    }
}

int merge_space_register(address_space_record* space) {
    if (!merge_slot_cache) return -enomem;
    auto* slot = static_cast<merge_space_slot*>(slab_cache_alloc_plain(merge_slot_cache, alloc_kernel | alloc_zero));
    if (!slot) return -enomem;
    slot->space = space;
    spinlock_acquire(&merge_list_lock);
    bool was_empty = list_empty(&merge_scan_head.scan_link);
    merge_space_slot** bucket = &merge_hash[merge_hash_bucket(space)];
    slot->hash_next = *bucket;
    if (*bucket) (*bucket)->hash_back = &slot->hash_next;
    slot->hash_back = bucket;
    *bucket = slot;
    // Just before the cursor: a new space waits for the next full scan.
    list_add_tail(&slot->scan_link, &merge_cursor.slot->scan_link);
    spinlock_release(&merge_list_lock);
    __atomic_fetch_or(&space->flags, space_flag_mergeable, __ATOMIC_SEQ_CST);
    __atomic_fetch_add(&space->structural_count, 1, __ATOMIC_RELAXED);
    if (was_empty) wait_queue_wake(&merge_scan_wait, wake_mode_normal, 1, nullptr);
    return 0;
}

void merge_space_unregister(address_space_record* space) {
    bool freed = false;
    spinlock_acquire(&merge_list_lock);
    merge_space_slot* slot = slot_find(space);
    if (slot && slot != merge_cursor.slot) {
        if (!slot->items) {
            *slot->hash_back = slot->hash_next;
            if (slot->hash_next) slot->hash_next->hash_back = slot->hash_back;
            list_del(&slot->scan_link);
            freed = true;
        } else {
            // The scanner frees it on its next step, items and all.
            list_del(&slot->scan_link);
            list_add(&slot->scan_link, &merge_cursor.slot->scan_link);
        }
    }
    spinlock_release(&merge_list_lock);
    if (freed) {
        cache_object_free(merge_slot_cache, slot);
        __atomic_fetch_and(&space->flags, ~space_flag_mergeable, __ATOMIC_SEQ_CST);
        address_space_drop(space);
    } else if (slot) {
        // Waits out scanner work on the space's pages.
        rw_sem_write(&space->region_sem);
        rw_sem_release_write(&space->region_sem);
    }
}

int merge_unmerge_all() {
    spinlock_acquire(&merge_list_lock);
    merge_cursor.slot = list_entry(merge_scan_head.scan_link.next, merge_space_slot, scan_link);
    spinlock_release(&merge_list_lock);
    int err = 0;
    while (merge_cursor.slot != &merge_scan_head) {
        merge_space_slot* slot = merge_cursor.slot;
        address_space_record* space = slot->space;
        rw_sem_read(&space->region_sem);
        for (region_record* r = space->first_region; r && space_has_users(space); r = r->next) {
            if (!(r->flags & rf_mergeable) || !r->anon) continue;
            err = merge_unmerge_range(r, r->start, r->end);
            if (err) break;
        }
        if (err) {
            rw_sem_release_read(&space->region_sem);
            break;
        }
        merge_items_trim(&slot->items);
        spinlock_acquire(&merge_list_lock);
        merge_cursor.slot = list_entry(slot->scan_link.next, merge_space_slot, scan_link);
        bool drop = !space_has_users(space);
        if (drop) {
            *slot->hash_back = slot->hash_next;
            if (slot->hash_next) slot->hash_next->hash_back = slot->hash_back;
            list_del(&slot->scan_link);
        }
        spinlock_release(&merge_list_lock);
        if (drop) {
            cache_object_free(merge_slot_cache, slot);
            __atomic_fetch_and(&space->flags, ~space_flag_mergeable, __ATOMIC_SEQ_CST);
        }
        rw_sem_release_read(&space->region_sem);
        if (drop) address_space_drop(space);
    }
    if (!err) {
        merge_cursor.scan_number = 0;
        return 0;
    }
    // Back to the list head: the next scan starts with an empty unstable tree. The items of
    // the slots not reached still carry this scan's number; a new number marks them as out
    // of any tree, and their flags go so that no later number can match them either.
    spinlock_acquire(&merge_list_lock);
    for (list_node* n = &merge_cursor.slot->scan_link; n != &merge_scan_head.scan_link; n = n->next) {
        for (merge_item* i = list_entry(n, merge_space_slot, scan_link)->items; i; i = i->next) {
            if (!(i->address & merge_item_unstable)) continue;
            i->address &= ~merge_item_flags;
            __atomic_fetch_sub(&merge_stats.unshared, 1, __ATOMIC_RELAXED);
        }
    }
    merge_cursor.slot = &merge_scan_head;
    spinlock_release(&merge_list_lock);
    merge_unstable_root.node = nullptr;
    merge_cursor.scan_number++;
    return err;
}

int merge_page_references(page_record* page, const void* group, u32* region_flags) {
    if (!page_is_merged(page)) return 0;
    merge_tree_node* node = page_merge_node(page);
    if (!node) return 0;
    int budget = page->map_count + 1;
    int referenced = 0;
    for (int pass = 0; pass < 2 && budget > 0; pass++) {
        list_for_each(n, &node->items) {
            merge_item* item = list_entry(n, merge_item, stable.node_link);
            anon_region_record* root = item->anon;
            if (!root) continue;
            uptr address = merge_item_page_address(item);
            mutex_acquire(&root->mutex);
            list_for_each(c, &root->chain_list) {
                region_record* r = list_entry(c, anon_chain_record, record_link)->region;
                if (address < r->start || address >= r->end) continue;
                bool own = r->owner == item->space;
                if (own != (pass == 0)) continue;
                if (group && !memgroup_task_member(r->owner->owner, static_cast<const memgroup_record*>(group)))
                    continue;
                referenced += page_referenced_one(page, r, address, &budget, region_flags);
                if (budget <= 0 || pass == 0) break;
            }
            mutex_release(&root->mutex);
            if (budget <= 0) return referenced;
        }
    }
    return referenced;
}

int merge_page_unmap(page_record* page, u32 flags) {
    if (!page_is_merged(page)) return unmap_failed;
    merge_tree_node* node = page_merge_node(page);
    if (!node) return unmap_failed;
    for (int pass = 0; pass < 2; pass++) {
        list_for_each(n, &node->items) {
            merge_item* item = list_entry(n, merge_item, stable.node_link);
            anon_region_record* root = item->anon;
            if (!root) continue;
            uptr address = merge_item_page_address(item);
            mutex_acquire(&root->mutex);
            list_for_each(c, &root->chain_list) {
                region_record* r = list_entry(c, anon_chain_record, record_link)->region;
                if (address < r->start || address >= r->end) continue;
                if ((r->owner == item->space) != (pass == 0)) continue;
                int result = page_unmap_one(page, r, address, flags);
                if (result != unmap_again || page->map_count < 0) {
                    mutex_release(&root->mutex);
                    return result;
                }
            }
            mutex_release(&root->mutex);
        }
    }
    return unmap_again;
}

}  // namespace kern
