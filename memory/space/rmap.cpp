// Anonymous records and their chain links, the per-page mapping counts, and the walks from a
// page to the entries that map it.
#include "sched/rcu/rcu.h"
#include "memory/groups/memgroup.h"
#include "memory/space/rmap.h"

#include "memory/space/address_space.h"
#include "memory/space/mm_assert.h"
#include "memory/pages/page_alloc.h"
#include "memory/cache/page_cache.h"
#include "memory/space/pagetable.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/files/open_file.h"

namespace kern {

s32 anon_records_live = 0;
s32 anon_links_live = 0;

namespace {

anon_region_record* anon_record_alloc() {
    auto* a = static_cast<anon_region_record*>(sized_alloc(sizeof(anon_region_record), alloc_kernel | alloc_zero));
    if (!a) return nullptr;
    a->root = a;
    mutex_init(&a->mutex);
    a->ref_count = 1;
    list_init(&a->chain_list);
    __atomic_fetch_add(&anon_records_live, 1, __ATOMIC_RELAXED);
    return a;
}

anon_chain_record* link_alloc() {
    auto* l = static_cast<anon_chain_record*>(sized_alloc(sizeof(anon_chain_record), alloc_kernel | alloc_zero));
    if (l) __atomic_fetch_add(&anon_links_live, 1, __ATOMIC_RELAXED);
    return l;
}

void link_free(anon_chain_record* l) {
    __atomic_fetch_sub(&anon_links_live, 1, __ATOMIC_RELAXED);
    object_free(l);
}

void chain_link(region_record* r, anon_chain_record* l, anon_region_record* a) {
    l->region = r;
    l->anon = a;
    list_add(&l->region_link, &r->chain_list);
    list_add_tail(&l->record_link, &a->chain_list);
}

// Takes the root of `a` unless it is the one held; returns the root now held.
anon_region_record* root_switch(anon_region_record* held, anon_region_record* a) {
    anon_region_record* root = a->root;
    if (root != held) {
        if (held) mutex_release(&held->mutex);
        mutex_acquire(&root->mutex);
    }
    return root;
}

}  // namespace

void anon_record_put(anon_region_record* a) {
    if (__atomic_sub_fetch(&a->ref_count, 1, __ATOMIC_ACQ_REL) == 0) anon_record_put_final(a);
}

anon_region_record* anon_record_get(page_record* page) {
    uptr o = uptr(__atomic_load_n(&page->owner, __ATOMIC_ACQUIRE));
    if ((o & 3) != 1 || page->map_count < 0) return nullptr;
    auto* a = reinterpret_cast<anon_region_record*>(o - 1);
    s32 c = __atomic_load_n(&a->ref_count, __ATOMIC_RELAXED);
    do {
        if (c == 0) return nullptr;
    } while (!__atomic_compare_exchange_n(&a->ref_count, &c, c + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
    if (page->map_count < 0) {
        anon_record_put(a);
        return nullptr;
    }
    return a;
}

void anon_record_put_final(anon_region_record* a) {
    anon_region_record* root = a->root;
    if (root != a) anon_record_put(root);
    // Wait out a walker that still holds the mutex of this record.
    mutex_acquire(&a->mutex);
    mutex_release(&a->mutex);
    __atomic_fetch_sub(&anon_records_live, 1, __ATOMIC_RELAXED);
    object_free(a);
}

int anon_region_prepare(region_record* r) {
    if (r->anon) return 0;
    anon_chain_record* l = link_alloc();
    if (!l) return -enomem;
    anon_region_record* a = anon_record_find_mergeable(r);
    anon_region_record* fresh = nullptr;
    if (a) {
        __atomic_fetch_add(&a->ref_count, 0, __ATOMIC_RELAXED);
    } else {
        a = fresh = anon_record_alloc();
        if (!a) {
            link_free(l);
            return -enomem;
        }
    }
    anon_region_record* root = a->root;
    mutex_acquire(&root->mutex);
    address_space_record* space = r->owner;
    spinlock_acquire(&space->table_lock);
    bool used = false;
    if (!r->anon) {
        r->anon = a;
        chain_link(r, l, a);
        used = true;
        fresh = nullptr;
    }
    spinlock_release(&space->table_lock);
    mutex_release(&root->mutex);
    if (fresh) anon_record_put(fresh);
    if (!used) link_free(l);
    return 0;
}

int anon_region_clone(region_record* dst, region_record* src) {
    anon_region_record* held = nullptr;
    for (list_node* n = src->chain_list.prev; n != &src->chain_list; n = n->prev) {
        anon_chain_record* sl = list_entry(n, anon_chain_record, region_link);
        anon_chain_record* l = link_alloc();
        if (!l) {
            if (held) mutex_release(&held->mutex);
            anon_region_unlink(dst);
            return -enomem;
        }
        held = root_switch(held, sl->anon);
        chain_link(dst, l, sl->anon);
    }
    if (held) mutex_release(&held->mutex);
    return 0;
}

int anon_region_fork(region_record* child, region_record* parent) {
    if (!parent->anon) return 0;
    child->anon = nullptr;
    if (anon_region_clone(child, parent)) return -enomem;
    anon_region_record* a = anon_record_alloc();
    anon_chain_record* l = a ? link_alloc() : nullptr;
    if (!l) {
        if (a) anon_record_put(a);
        anon_region_unlink(child);
        return -enomem;
    }
    a->root = parent->anon->root;
    __atomic_fetch_add(&a->root->ref_count, 1, __ATOMIC_RELAXED);
    child->anon = a;
    mutex_acquire(&a->root->mutex);
    chain_link(child, l, a);
    mutex_release(&a->root->mutex);
    return 0;
}

void anon_region_unlink(region_record* r) {
    anon_region_record* held = nullptr;
    for (list_node* n = r->chain_list.next, *next; n != &r->chain_list; n = next) {
        next = n->next;
        anon_chain_record* l = list_entry(n, anon_chain_record, region_link);
        held = root_switch(held, l->anon);
        list_del(&l->record_link);
        if (!list_empty(&l->anon->chain_list)) {
            list_del(&l->region_link);
            link_free(l);
        }
    }
    if (held) mutex_release(&held->mutex);
    for (list_node* n = r->chain_list.next, *next; n != &r->chain_list; n = next) {
        next = n->next;
        anon_chain_record* l = list_entry(n, anon_chain_record, region_link);
        list_del(&l->region_link);
        anon_record_put(l->anon);
        link_free(l);
    }
    list_init(&r->chain_list);
    r->anon = nullptr;
}

void anon_links_move_to_tail(region_record* r) {
    anon_region_record* held = nullptr;
    for (list_node* n = r->chain_list.prev; n != &r->chain_list; n = n->prev) {
        anon_chain_record* l = list_entry(n, anon_chain_record, region_link);
        held = root_switch(held, l->anon);
        list_move_tail(&l->record_link, &l->anon->chain_list);
    }
    if (held) mutex_release(&held->mutex);
}

anon_region_record* anon_record_lock_for_page(page_record* page) {
    uptr o = uptr(__atomic_load_n(&page->owner, __ATOMIC_ACQUIRE));
    if ((o & 3) != 1 || page->map_count < 0) return nullptr;
    auto* a = reinterpret_cast<anon_region_record*>(o - 1);
    mutex_acquire(&a->root->mutex);
    if (page->map_count < 0) {
        mutex_release(&a->root->mutex);
        return nullptr;
    }
    return a;
}

void anon_record_unlock(anon_region_record* a) { mutex_release(&a->root->mutex); }

void anon_rmap_add_new(page_record* page, region_record* r, uptr address) {
    page_flag_set(page, pg_swap_backed);
    page->map_count = 0;
    page->owner = reinterpret_cast<void*>(uptr(r->anon) + 1);
    page->index = region_linear_index(r, address);
}

void anon_rmap_add(page_record* page, region_record* r, uptr address) {
    if (__atomic_add_fetch(&page->map_count, 1, __ATOMIC_RELAXED) == 0) {
        page->owner = reinterpret_cast<void*>(uptr(r->anon->root) + 1);
        page->index = region_linear_index(r, address);
    }
}

void anon_rmap_move(page_record* page, region_record* r, uptr) {
    page->owner = reinterpret_cast<void*>(uptr(r->anon) + 1);
}

namespace {
// A file page's first mapping and its last change the file-mapped count of its memory group,
// under the group's move lock while charges move out of it.
void file_mapped_count(page_record* page, int delta) {
    rcu_reader_enter();
    bool locked = false;
    u32 flags = 0;
    if (__atomic_load_n(&memgroup_moving_count, __ATOMIC_ACQUIRE)) memgroup_page_stat_begin(page, &locked, &flags);
    memgroup_page_stat_update(page, memgroup_item_file_mapped, delta);
    if (locked) memgroup_page_stat_end(page, flags);
    rcu_reader_exit();
}
}  // namespace

void file_rmap_add(page_record* page) {
    if (__atomic_add_fetch(&page->map_count, 1, __ATOMIC_RELAXED) == 0) file_mapped_count(page, 1);
}

void rmap_remove(page_record* page) {
    if (__atomic_sub_fetch(&page->map_count, 1, __ATOMIC_RELAXED) >= 0) return;
    if ((uptr(page->owner) & 3) == 1)
        memgroup_uncharge_page(page);
    else
        file_mapped_count(page, -1);
}

long page_address_in_region_raw(page_record* page, region_record* r) {
    // A huge region's pages count their index in 2 MB units.
    u64 index = (r->flags & rf_huge) ? u64(page->index) << huge_page_order : page->index;
    if (index < r->page_offset) return -efault;
    u64 address = r->start + (index - r->page_offset) * user_page;
    if (address < r->start || address >= r->end) return -efault;
    return long(address);
}

long page_address_in_region(page_record* page, region_record* r) {
    uptr o = uptr(page->owner);
    if ((o & 3) == 1) {
        auto* a = reinterpret_cast<anon_region_record*>(o - 1);
        if (!r->anon || r->anon->root != a->root) return -efault;
    } else if ((o & 3) == 3) {
        return -efault;
    } else {
        if (!r->file || r->file->mapping != page_mapping(page) || (r->flags & rf_nonlinear)) return -efault;
    }
    return page_address_in_region_raw(page, r);
}

u64* page_entry_find_locked(page_record* page, address_space_record* space, uptr address, bool sync) {
    u64* pte = pagetable_entry_find(space, address);
    if (!pte) return nullptr;
    if (!sync && !pte_is_present(pte_read(pte))) return nullptr;
    spinlock_acquire(&space->table_lock);
    u64 e = pte_read(pte);
    if (pte_is_present(e) && pte_frame(e) == page_to_pfn(page)) return pte;
    spinlock_release(&space->table_lock);
    return nullptr;
}

int page_mapped_in_region(page_record* page, region_record* r) {
    long a = page_address_in_region(page, r);
    if (a < 0 && a > -4096) return 0;
    u64* pte = page_entry_find_locked(page, r->owner, uptr(a), true);
    if (!pte) return 0;
    spinlock_release(&r->owner->table_lock);
    return 1;
}

bool region_is_temporary_stack(const region_record* r) {
    return (r->flags & rf_grows_down) && (r->flags & (rf_sequential | rf_random)) == (rf_sequential | rf_random);
}

}  // namespace kern
