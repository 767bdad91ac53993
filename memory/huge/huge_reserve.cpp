// Reservations of huge pages: the range lists that record which huge indexes of a file (shared
// mappings) or of a private mapping already hold a promise, the sub-pool of each mount, and the
// take of a page for a fault, which honours both.
//
//   list:  [0,4) -> [8,12)                 change [2,10): 4 new pages (4..7), list unchanged
//                                          add    [2,10): [0,12)
//                                          truncate at 2: [0,2), 6 removed
#include "memory/huge/huge_pages.h"

#include "base/log.h"
#include "core/log/warn.h"
#include "memory/cache/page_cache.h"
#include "memory/pages/page_alloc.h"
#include "memory/space/fault.h"
#include "memory/space/mm_assert.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"

namespace kern {

namespace {

huge_resv_range* range_of(list_node* n) { return container_of(n, huge_resv_range, link); }

// The first range whose end reaches f (to >= f), or the list head.
list_node* first_reaching(list_node* list, s32 f) {
    list_node* n = list->next;
    while (n != list && range_of(n)->to < f) n = n->next;
    return n;
}

void range_unlink_free(huge_resv_range* r) {
    list_del(&r->link);
    object_free(r);
}

list_node* file_list(inode_record* inode) { return &inode->data.private_list; }

inode_record* region_inode(const region_record* r) { return r->file ? huge_file_inode(r->file) : nullptr; }

// Whether a take for this region may consume a reservation. A shared mapping consumes one only
// where its index is recorded (need 0): an index without one must not eat another's promise.
bool region_has_reserves(const region_record* r, int need) {
    if (r->flags & rf_may_share) return need == 0;
    return r->private_word & huge_resv_owner;
}

void reservation_commit(region_record* r, uptr address) {
    s32 idx = s32(huge_region_index(r, address));
    if (r->flags & rf_may_share) {
        huge_resv_range_add(file_list(region_inode(r)), idx, idx + 1);
    } else if (r->private_word & huge_resv_owner) {
        if (huge_resv_map* map = huge_region_resv_map(r)) huge_resv_range_add(&map->ranges, idx, idx + 1);
    }
}

void subpool_unlock_or_free(huge_subpool* spool) {
    bool free = spool->count == 0 && spool->used_pages == 0;
    spinlock_release(&spool->lock);
    if (free) object_free(spool);
}

}  // namespace

// Ranges --------------------------------------------------------------------------------------

s32 huge_resv_range_change(list_node* list, s32 f, s32 t) {
    list_node* n = first_reaching(list, f);
    if (n == list || t < range_of(n)->from) {
        auto* fresh = static_cast<huge_resv_range*>(sized_alloc(sizeof(huge_resv_range), alloc_kernel));
        if (!fresh) return -enomem;
        fresh->from = fresh->to = f;
        list_add_tail(&fresh->link, n);  // before n, or at the end of the list
        return t - f;
    }
    if (range_of(n)->from < f) f = range_of(n)->from;
    s32 result = t - f;
    for (; n != list; n = n->next) {
        huge_resv_range* r = range_of(n);
        if (r->from > t) break;
        if (r->to > t) {
            result += r->to - t;
            t = r->to;
        }
        result -= r->to - r->from;
    }
    return result;
}

void huge_resv_range_add(list_node* list, s32 f, s32 t) {
    list_node* n = first_reaching(list, f);
    mm_assert(n != list);  // the change call before this one made sure of a range
    huge_resv_range* first = range_of(n);
    if (first->from < f) f = first->from;
    for (list_node* next; n != list; n = next) {
        next = n->next;
        huge_resv_range* r = range_of(n);
        if (r->from > t) break;
        if (r->to > t) t = r->to;
        if (r != first) range_unlink_free(r);
    }
    first->from = f;
    first->to = t;
}

s32 huge_resv_range_truncate(list_node* list, s32 end) {
    list_node* n = first_reaching(list, end);
    if (n == list) return 0;
    s32 result = 0;
    huge_resv_range* r = range_of(n);
    if (end > r->from) {
        result = r->to - end;
        r->to = end;
        n = n->next;
    }
    for (list_node* next; n != list; n = next) {
        next = n->next;
        result += range_of(n)->to - range_of(n)->from;
        range_unlink_free(range_of(n));
    }
    return result;
}

s32 huge_resv_range_count(list_node* list, s32 f, s32 t) {
    s32 sum = 0;
    for (list_node* n = list->next; n != list; n = n->next) {
        huge_resv_range* r = range_of(n);
        if (r->to <= f) continue;
        if (r->from >= t) break;
        s32 a = r->from > f ? r->from : f;
        s32 b = r->to < t ? r->to : t;
        sum += b - a;
    }
    return sum;
}

// Maps of private mappings -------------------------------------------------------------------

huge_resv_map* huge_resv_map_alloc() {
    auto* map = static_cast<huge_resv_map*>(sized_alloc(sizeof(huge_resv_map), alloc_kernel));
    if (!map) return nullptr;
    map->ref_count = 1;
    list_init(&map->ranges);
    return map;
}

void huge_resv_map_release(huge_resv_map* map) {
    huge_resv_range_truncate(&map->ranges, s32(0x80000000u));
    object_free(map);
}

huge_resv_map* huge_region_resv_map(const region_record* r) {
    if (r->flags & rf_may_share) return nullptr;
    return reinterpret_cast<huge_resv_map*>(r->private_word & ~huge_resv_flags);
}

void huge_resv_map_put(region_record* r) {
    huge_resv_map* map = huge_region_resv_map(r);
    if (map && __atomic_sub_fetch(&map->ref_count, 1, __ATOMIC_ACQ_REL) == 0) huge_resv_map_release(map);
}

void huge_region_open(region_record* r) {
    // A copy of a private region (split, move) shares its parent's map.
    if (huge_resv_map* map = huge_region_resv_map(r))
        if (__atomic_fetch_add(&map->ref_count, 1, __ATOMIC_ACQ_REL) == 0)
            warn_file_line_fmt(__FILE__, __LINE__, "huge reservation map reopened at count 0\n");
}

void huge_region_close(region_record* r) {
    huge_resv_map* map = huge_region_resv_map(r);
    if (!map) return;
    s32 start = s32(huge_region_index(r, r->start));
    s32 end = s32(huge_region_index(r, r->end));
    s32 unused = (end - start) - huge_resv_range_count(&map->ranges, start, end);
    huge_resv_map_put(r);
    if (unused > 0) {
        inode_record* inode = region_inode(r);
        huge_pool_account(huge_inode_pool(inode), -unused);
        huge_subpool_put_pages(huge_inode_subpool(inode), unused);
    }
}

void huge_region_reservations_reset(region_record* r) {
    if (!(r->flags & rf_may_share)) r->private_word = 0;
}

namespace {
u32 huge_region_fault_trap(region_record*, fault_request*) {
    // Faults of huge-page regions are handled before a region's fault operation is asked.
    mm_assert(!"huge region fault operation called");
    return fault_bus_error;
}
}  // namespace

const region_operation_table huge_region_ops = {
    .open = huge_region_open,
    .close = huge_region_close,
    .fault = huge_region_fault_trap,
    .page_becomes_writable = nullptr,
    .remote_access = nullptr,
};

int huge_region_needs_reservation(region_record* r, uptr address) {
    s32 idx = s32(huge_region_index(r, address));
    if (r->flags & rf_may_share) return huge_resv_range_change(file_list(region_inode(r)), idx, idx + 1);
    if (!(r->private_word & huge_resv_owner)) return 1;
    huge_resv_map* map = huge_region_resv_map(r);
    if (!map) return 1;
    s32 err = huge_resv_range_change(&map->ranges, idx, idx + 1);
    return err < 0 ? err : 0;
}

// Sub-pools ----------------------------------------------------------------------------------

huge_subpool* huge_subpool_new(s32 max_pages) {
    auto* s = static_cast<huge_subpool*>(sized_alloc(sizeof(huge_subpool), alloc_kernel));
    if (!s) return nullptr;
    spinlock_init(&s->lock, "huge_subpool");
    s->count = 1;
    s->max_pages = max_pages;
    s->used_pages = 0;
    return s;
}

void huge_subpool_put(huge_subpool* spool) {
    spinlock_acquire(&spool->lock);
    mm_assert(spool->count > 0);
    spool->count--;
    subpool_unlock_or_free(spool);
}

int huge_subpool_get_pages(huge_subpool* spool, s32 n) {
    if (!spool) return 0;
    spinlock_guard g(spool->lock);
    if (spool->max_pages == -1) return 0;
    if (spool->used_pages + n > spool->max_pages) return -enomem;
    spool->used_pages += n;
    return 0;
}

void huge_subpool_put_pages(huge_subpool* spool, s32 n) {
    if (!spool) return;
    spinlock_acquire(&spool->lock);
    if (spool->max_pages != -1) spool->used_pages -= n;
    subpool_unlock_or_free(spool);
}

// Reserving at map time and releasing at truncation -------------------------------------------

int huge_reserve_pages(inode_record* inode, s32 from, s32 to, region_record* r, u32 region_flags) {
    if (region_flags & rf_no_reserve) return 0;
    huge_pool* pool = huge_inode_pool(inode);
    huge_subpool* spool = huge_inode_subpool(inode);
    bool shared = !r || (r->flags & rf_may_share);
    s32 change;
    // The file's list is changed by faults too, which all hold this mutex.
    mutex_acquire(&huge_fault_mutex);
    if (shared) {
        change = huge_resv_range_change(file_list(inode), from, to);
    } else {
        huge_resv_map* map = huge_resv_map_alloc();
        if (!map) {
            mutex_release(&huge_fault_mutex);
            return -enomem;
        }
        change = to - from;
        r->private_word = uptr(map) | huge_resv_owner;
    }
    int err = 0;
    if (change < 0) {
        err = change;
    } else if (huge_subpool_get_pages(spool, change)) {
        err = -enospc;
    } else if ((err = huge_pool_account(pool, change)) < 0) {
        huge_subpool_put_pages(spool, change);
    } else if (shared) {
        huge_resv_range_add(file_list(inode), from, to);
    }
    if (err && !shared) {
        huge_resv_map_put(r);
        r->private_word = 0;
    }
    mutex_release(&huge_fault_mutex);
    return err;
}

void huge_unreserve_pages(inode_record* inode, s32 offset, s32 freed) {
    mutex_acquire(&huge_fault_mutex);
    s32 released = huge_resv_range_truncate(file_list(inode), offset);
    mutex_release(&huge_fault_mutex);
    {
        spinlock_guard g(inode->lock);
        inode->blocks -= u64(freed) * (huge_pool_size(huge_inode_pool(inode)) / 512);
    }
    // Pages taken without a promise (no-reserve mappings) may outnumber the promises released:
    // only promises left unused go back.
    s32 unused = released - freed;
    if (unused > 0) {
        huge_subpool_put_pages(huge_inode_subpool(inode), unused);
        huge_pool_account(huge_inode_pool(inode), -unused);
    }
}

// Taking a page for a fault -----------------------------------------------------------------

page_record* huge_page_pool_take(region_record* r, uptr address, bool avoid_reserve) {
    inode_record* inode = region_inode(r);
    huge_pool* pool = huge_inode_pool(inode);
    huge_subpool* spool = huge_inode_subpool(inode);
    int need = huge_region_needs_reservation(r, address);
    if (need < 0) return err_ptr<page_record>(-1);
    if (need && huge_subpool_get_pages(spool, need)) return err_ptr<page_record>(-2);
    bool reserves = region_has_reserves(r, need);
    page_record* page = nullptr;
    {
        spinlock_guard g(huge_pool_lock);
        // Without a promise of its own a taker leaves the promised pages alone.
        if ((reserves && !avoid_reserve) || pool->free > pool->reserved) {
            page = huge_pool_page_dequeue(pool, 0);
            if (page && reserves && !avoid_reserve && pool->reserved) pool->reserved--;
        }
    }
    if (!page) {
        page = huge_surplus_alloc(pool, -1);
        if (!page) {
            huge_subpool_put_pages(spool, need);
            return err_ptr<page_record>(-2);
        }
    }
    page->private_word = uptr(spool);
    reservation_commit(r, address);
    return page;
}

}  // namespace kern
