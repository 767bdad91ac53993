// The scanner's core: the walk over the registered spaces' pages, the stable and unstable
// trees, and the decision to merge one page. Everything here runs under the scan mutex.
#include "base/lib/string.h"
#include "base/lib/word_hash.h"
#include "base/sched_api.h"
#include "memory/cache/page_cache.h"
#include "memory/merging/merge.h"
#include "memory/objects/slab.h"
#include "memory/pages/page_alloc.h"
#include "memory/reclaim/lru.h"
#include "memory/space/fault.h"
#include "memory/space/mm_assert.h"
#include "memory/space/mmap.h"
#include "memory/space/rmap.h"
#include "sched/rcu/rcu.h"
#include "services/freezer.h"
#include "x86/paging/fixmap.h"

namespace kern {

merge_counters merge_stats;
merge_space_slot merge_scan_head = {nullptr, nullptr, KERN_LIST_HEAD_INIT(merge_scan_head.scan_link), nullptr,
                                    nullptr};
merge_scan_cursor merge_cursor = {&merge_scan_head, 0, nullptr, 0};
rbtree_root merge_stable_root;
rbtree_root merge_unstable_root;
sleeping_mutex merge_scan_mutex = SLEEPING_MUTEX_INIT(merge_scan_mutex);
spinlock merge_list_lock = SPINLOCK_INIT("merge_list");
wait_head_record merge_scan_wait = WAIT_HEAD_INIT(merge_scan_wait);
int (*merge_batches_drain)() = lru_drain_all_cpus;
slab_cache_record* merge_slot_cache;
slab_cache_record* merge_item_cache;
slab_cache_record* merge_node_cache;

namespace {

bool ref_get_unless_zero(page_record* p) {
    u32 c = __atomic_load_n(&p->ref_count, __ATOMIC_RELAXED);
    while (c)
        if (__atomic_compare_exchange_n(&p->ref_count, &c, c + 1, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return true;
    return false;
}

bool page_is_anonymous(const page_record* p) { return uptr(__atomic_load_n(&p->owner, __ATOMIC_ACQUIRE)) & 1; }

merge_item* item_of_tree(rbtree_node* n) { return container_of(n, merge_item, tree_node); }
merge_tree_node* node_of_tree(rbtree_node* n) { return container_of(n, merge_tree_node, tree_node); }

void item_clear_flags(merge_item* item) { item->address &= ~merge_item_flags; }

void item_anon_drop(merge_item* item) {
    if (item->anon) anon_record_put(item->anon);
    item->anon = nullptr;
}

void item_free(merge_item* item) {
    __atomic_fetch_sub(&merge_stats.items, 1, __ATOMIC_RELAXED);
    cache_object_free(merge_item_cache, item);
}

// The present anonymous page of a region at address, with a reference; null otherwise.
page_record* present_page_get(region_record* r, uptr address) {
    page_record* page = page_lookup_for_pin(r, address, lookup_get);
    if (is_err_or_null(page)) return nullptr;
    return page;
}

// The page an unstable item maps now, if it is still a candidate: the space alive, the
// address in a mergeable region with anonymous pages, the page anonymous.
page_record* unstable_item_page(merge_item* item) {
    address_space_record* space = item->space;
    uptr address = merge_item_page_address(item);
    page_record* page = nullptr;
    rw_sem_read(&space->region_sem);
    if (__atomic_load_n(&space->user_count, __ATOMIC_ACQUIRE) > 0) {
        region_record* r = region_find(space, address);
        if (r && r->start <= address && (r->flags & rf_mergeable) && r->anon) {
            page = present_page_get(r, address);
            if (page && !page_is_anonymous(page)) {
                page_ref_drop(page);
                page = nullptr;
            }
        }
    }
    rw_sem_release_read(&space->region_sem);
    return page;
}

// Step 2: the stable page equal to page (with a reference), or null.
page_record* stable_search(page_record* page) {
    if (page_is_merged(page) && page_merge_node(page)) {
        page_ref_get(page);  // a fork of a shared page is its own match
        return page;
    }
    rbtree_node* n = merge_stable_root.node;
    while (n) {
        merge_tree_node* node = node_of_tree(n);
        page_record* tree_page = merge_node_page_get(node);
        if (!tree_page) return nullptr;  // the node was stale and is gone: the walk cannot go on
        int c = merge_pages_compare(page, tree_page);
        if (c == 0) return tree_page;
        page_ref_drop(tree_page);
        n = c < 0 ? n->left : n->right;
    }
    return nullptr;
}

// A new stable node for page, linked at its place by content; null when an equal page is
// there already, a stale node lies on the way or no node can be had.
merge_tree_node* stable_insert(page_record* page) {
    rbtree_node** link = &merge_stable_root.node;
    rbtree_node* parent = nullptr;
    while (*link) {
        merge_tree_node* node = node_of_tree(*link);
        page_record* tree_page = merge_node_page_get(node);
        if (!tree_page) return nullptr;
        int c = merge_pages_compare(page, tree_page);
        page_ref_drop(tree_page);
        parent = *link;
        if (c == 0) return nullptr;
        link = c < 0 ? &parent->left : &parent->right;
    }
    auto* node = static_cast<merge_tree_node*>(slab_cache_alloc_plain(merge_node_cache, alloc_kernel | alloc_zero));
    if (!node) return nullptr;
    list_init(&node->items);
    rbtree_link_node(&node->tree_node, parent, link);
    rbtree_insert_fixup(&node->tree_node, &merge_stable_root);
    return node;
}

// Step 5: an unstable item equal to page (its page in *tree_page, referenced), or null after
// putting item in the tree at the place the search reached.
merge_item* unstable_search_insert(merge_item* item, page_record* page, page_record** tree_page) {
    rbtree_node** link = &merge_unstable_root.node;
    rbtree_node* parent = nullptr;
    while (*link) {
        merge_item* other = item_of_tree(*link);
        page_record* other_page = unstable_item_page(other);
        if (!other_page) return nullptr;
        if (other_page == page) {
            page_ref_drop(other_page);
            return nullptr;
        }
        int c = merge_pages_compare(page, other_page);
        parent = *link;
        if (c == 0) {
            *tree_page = other_page;
            return other;
        }
        page_ref_drop(other_page);
        link = c < 0 ? &parent->left : &parent->right;
    }
    item->address |= merge_item_unstable | (merge_cursor.scan_number & merge_item_scan_mask);
    rbtree_link_node(&item->tree_node, parent, link);
    rbtree_insert_fixup(&item->tree_node, &merge_unstable_root);
    __atomic_fetch_add(&merge_stats.unshared, 1, __ATOMIC_RELAXED);
    return nullptr;
}

// The item for address, found or made at *link: items of lower addresses met on the way are
// no longer mapped there and go.
merge_item* item_for_address(merge_space_slot* slot, merge_item** link, uptr address) {
    while (merge_item* item = *link) {
        uptr a = merge_item_page_address(item);
        if (a == address) return item;
        if (a > address) break;
        *link = item->next;
        merge_item_untree(item);
        item_free(item);
    }
    auto* item = static_cast<merge_item*>(slab_cache_alloc_plain(merge_item_cache, alloc_kernel | alloc_zero));
    if (!item) return nullptr;
    __atomic_fetch_add(&merge_stats.items, 1, __ATOMIC_RELAXED);
    item->space = slot->space;
    item->address = address;
    item->next = *link;
    *link = item;
    return item;
}

void slot_unhook(merge_space_slot* slot) {
    if (slot->hash_back) {
        *slot->hash_back = slot->hash_next;
        if (slot->hash_next) slot->hash_next->hash_back = slot->hash_back;
    }
    slot->hash_next = nullptr;
    slot->hash_back = nullptr;
    list_del(&slot->scan_link);
}

}  // namespace

int merge_pages_compare(page_record* a, page_record* b) {
    if (a == b) return 0;
    void* pa = temp_map_atomic(a);
    void* pb = temp_map_atomic(b);
    int c = memcmp(pa, pb, page_size);
    temp_map_atomic_release(pb);
    temp_map_atomic_release(pa);
    return c;
}

u32 merge_page_checksum(page_record* page) {
    void* p = temp_map_atomic(page);
    u32 sum = word_hash(static_cast<const u32*>(p), page_size / 4, 17);
    temp_map_atomic_release(p);
    return sum;
}

page_record* merge_node_page_get(merge_tree_node* node) {
    page_record* page = pfn_to_page(node->frame);
    void* expected = reinterpret_cast<void*>(uptr(node) | page_owner_merged);
    rcu_reader_enter();
    bool live = __atomic_load_n(&page->owner, __ATOMIC_ACQUIRE) == expected && ref_get_unless_zero(page);
    if (live && __atomic_load_n(&page->owner, __ATOMIC_ACQUIRE) != expected) {
        page_ref_drop(page);
        live = false;
    }
    rcu_reader_exit();
    if (live) return page;
    // The page was freed or reused: the node and its items' claims on it go.
    bool first = true;
    while (!list_empty(&node->items)) {
        merge_item* item = list_entry(node->items.next, merge_item, stable.node_link);
        list_del(&item->stable.node_link);
        __atomic_fetch_sub(first ? &merge_stats.shared : &merge_stats.sharing, 1, __ATOMIC_RELAXED);
        first = false;
        item_anon_drop(item);
        item_clear_flags(item);
    }
    rbtree_erase(&node->tree_node, &merge_stable_root);
    cache_object_free(merge_node_cache, node);
    return nullptr;
}

void merge_node_append(merge_item* item, merge_tree_node* node) {
    item->stable.node = node;
    item->address |= merge_item_stable;
    bool alone = list_empty(&node->items);
    list_add(&item->stable.node_link, &node->items);
    __atomic_fetch_add(alone ? &merge_stats.shared : &merge_stats.sharing, 1, __ATOMIC_RELAXED);
}

void merge_item_untree(merge_item* item) {
    if (item->address & merge_item_stable) {
        merge_tree_node* node = item->stable.node;
        if (page_record* page = merge_node_page_get(node)) {
            page_lock(page);
            list_del(&item->stable.node_link);
            page_unlock_and_wake(page);
            page_ref_drop(page);
            __atomic_fetch_sub(list_empty(&node->items) ? &merge_stats.shared : &merge_stats.sharing, 1,
                               __ATOMIC_RELAXED);
            item_anon_drop(item);
            item_clear_flags(item);
        }
    } else if (item->address & merge_item_unstable) {
        // Only items of this scan are in the tree; those of the last one were dropped with it.
        u8 age = u8(merge_cursor.scan_number - u8(item->address & merge_item_scan_mask));
        mm_assert(age <= 1);
        if (age == 0) rbtree_erase(&item->tree_node, &merge_unstable_root);
        __atomic_fetch_sub(&merge_stats.unshared, 1, __ATOMIC_RELAXED);
        item_clear_flags(item);
    }
    voluntary_resched();
}

void merge_items_trim(merge_item** position) {
    while (merge_item* item = *position) {
        *position = item->next;
        merge_item_untree(item);
        item_free(item);
    }
}

void merge_break_item(merge_item* item) {
    item_anon_drop(item);
    address_space_record* space = item->space;
    uptr address = merge_item_page_address(item);
    rw_sem_read(&space->region_sem);
    if (__atomic_load_n(&space->user_count, __ATOMIC_ACQUIRE) > 0) {
        region_record* r = region_find(space, address);
        if (r && r->start <= address && (r->flags & rf_mergeable)) merge_break_one(r, address);
    }
    rw_sem_release_read(&space->region_sem);
}

void merge_compare_and_merge(page_record* page, merge_item* item) {
    merge_item_untree(item);
    if (page_record* shared = stable_search(page)) {
        if (merge_page_into(item, page, shared) == 0) {
            page_lock(shared);
            merge_node_append(item, page_merge_node(shared));
            page_unlock_and_wake(shared);
        }
        page_ref_drop(shared);
        return;
    }
    // A page that changed since the last visit is still being written: not a candidate yet.
    u32 sum = merge_page_checksum(page);
    if (item->old_checksum != sum) {
        item->old_checksum = sum;
        return;
    }
    page_record* other_page = nullptr;
    merge_item* other = unstable_search_insert(item, page, &other_page);
    if (!other) return;
    int err = merge_page_into(item, page, nullptr);
    if (!err) {
        err = merge_page_into(other, other_page, page);
        if (err) merge_break_item(item);
    }
    page_ref_drop(other_page);
    if (err) return;
    merge_item_untree(other);
    page_lock(page);
    merge_tree_node* node = stable_insert(page);
    if (node) {
        node->frame = page_to_pfn(page);
        __atomic_store_n(&page->owner, reinterpret_cast<void*>(uptr(node) | page_owner_merged), __ATOMIC_RELEASE);
        merge_node_append(other, node);
        merge_node_append(item, node);
    }
    page_unlock_and_wake(page);
    if (!node) {
        merge_break_item(other);
        merge_break_item(item);
    }
}

merge_item* merge_scan_next(page_record** page_out) {
    if (list_empty(&merge_scan_head.scan_link)) return nullptr;
    merge_space_slot* slot = merge_cursor.slot;
    if (slot == &merge_scan_head) {
        // Pages waiting in per-CPU batches hold a reference the merge test would count.
        merge_batches_drain();
        merge_unstable_root.node = nullptr;
        spinlock_acquire(&merge_list_lock);
        slot = list_entry(merge_scan_head.scan_link.next, merge_space_slot, scan_link);
        merge_cursor.slot = slot;
        spinlock_release(&merge_list_lock);
        if (slot == &merge_scan_head) return nullptr;
        merge_cursor.address = 0;
        merge_cursor.item_link = &slot->items;
    }
    for (;;) {
        address_space_record* space = slot->space;
        rw_sem_read(&space->region_sem);
        bool users = __atomic_load_n(&space->user_count, __ATOMIC_ACQUIRE) > 0;
        for (region_record* r = users ? region_find(space, merge_cursor.address) : nullptr; r; r = r->next) {
            if (!(r->flags & rf_mergeable)) continue;
            if (merge_cursor.address < r->start) merge_cursor.address = r->start;
            if (!r->anon) {
                merge_cursor.address = r->end;
                continue;
            }
            while (merge_cursor.address < r->end && __atomic_load_n(&space->user_count, __ATOMIC_ACQUIRE) > 0) {
                uptr address = merge_cursor.address;
                page_record* page = present_page_get(r, address);
                if (page && page_is_anonymous(page)) {
                    merge_item* item = item_for_address(slot, merge_cursor.item_link, address);
                    if (!item) {
                        page_ref_drop(page);
                        rw_sem_release_read(&space->region_sem);
                        return nullptr;
                    }
                    merge_cursor.item_link = &item->next;
                    merge_cursor.address = address + page_size;
                    rw_sem_release_read(&space->region_sem);
                    *page_out = page;
                    return item;
                }
                if (page) page_ref_drop(page);
                merge_cursor.address = address + page_size;
                voluntary_resched();
            }
        }
        // The space is done: items beyond the last page seen are for pages that went.
        if (__atomic_load_n(&space->user_count, __ATOMIC_ACQUIRE) <= 0) {
            merge_cursor.address = 0;
            merge_cursor.item_link = &slot->items;
        }
        merge_items_trim(merge_cursor.item_link);
        spinlock_acquire(&merge_list_lock);
        merge_cursor.slot = list_entry(slot->scan_link.next, merge_space_slot, scan_link);
        bool drop = merge_cursor.address == 0;
        if (drop) slot_unhook(slot);
        spinlock_release(&merge_list_lock);
        if (drop) {
            cache_object_free(merge_slot_cache, slot);
            __atomic_fetch_and(&space->flags, ~space_flag_mergeable, __ATOMIC_SEQ_CST);
        }
        rw_sem_release_read(&space->region_sem);
        if (drop) address_space_drop(space);
        slot = merge_cursor.slot;
        if (slot == &merge_scan_head) break;
        merge_cursor.address = 0;
        merge_cursor.item_link = &slot->items;
    }
    merge_cursor.scan_number++;
    return nullptr;
}

void merge_scan_batch(u32 pages) {
    while (pages--) {
        if (__atomic_load_n(&freeze_in_progress_count, __ATOMIC_ACQUIRE) && task_should_freeze(current_task())) return;
        voluntary_resched();
        page_record* page = nullptr;
        merge_item* item = merge_scan_next(&page);
        if (!item) return;
        if (!(page_is_merged(page) && (item->address & merge_item_stable))) merge_compare_and_merge(page, item);
        page_ref_drop(page);
    }
}

// Slots and the list go with the caches: start-up makes them once, tests before each case.
int merge_caches_init() {
    list_init(&merge_scan_head.scan_link);
    merge_cursor = {&merge_scan_head, 0, nullptr, 0};
    merge_stable_root.node = nullptr;
    merge_unstable_root.node = nullptr;
    merge_stats = {};
    merge_slot_cache = slab_cache_create("merge_space_slot", sizeof(merge_space_slot), 0, 0, nullptr);
    merge_item_cache = slab_cache_create("merge_item", sizeof(merge_item), 0, 0, nullptr);
    merge_node_cache = slab_cache_create("merge_tree_node", sizeof(merge_tree_node), 0, 0, nullptr);
    return merge_slot_cache && merge_item_cache && merge_node_cache ? 0 : -enomem;
}

}  // namespace kern
