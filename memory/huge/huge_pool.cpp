// The pools of huge pages: persistent pages kept on per-node free lists, surplus pages
// borrowed from the page allocator up to the overcommit limit, resizing, and the accounting
// of reservations against the free pages.
//
//   total = persistent + surplus        free <= total        reserved <= free
//
// huge_pool_lock guards every counter and list; it is never held across a page allocation.
#include "memory/huge/huge_pages.h"

#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/preempt.h"
#include "memory/pages/page_alloc.h"
#include "memory/space/mm_assert.h"
#include "vfs/objects/text_iterator.h"
#include "x86/paging/fixmap.h"
#include "x86/task/thread.h"

namespace kern {

huge_pool huge_pools[huge_pool_table_size];
int huge_pool_count = 0;
int huge_default_index = 0;
spinlock huge_pool_lock = SPINLOCK_INIT("huge_pool_lock");
allocation_flags huge_alloc_flags = 0x200d2;

namespace {

page_record* block_alloc_default(allocation_flags flags, unsigned order) { return pages_alloc(flags, order); }

u32 persistent(const huge_pool* p) { return p->total - p->surplus; }

void destructor_set(page_record* head) {
    head[1].link.next = reinterpret_cast<list_node*>(reinterpret_cast<void*>(&huge_page_free));
}

bool signal_pending_now() { return thread_flag_test(current_thread(), tif_signal_pending); }

void page_enqueue(huge_pool* pool, page_record* page) {
    list_add(&page->link, &pool->free_lists[0]);
    pool->free++;
    pool->node_free[0]++;
}

// One page between surplus and persistent: delta -1 makes a surplus page persistent, +1 marks
// a persistent page surplus (never more surplus pages on a node than it has pages).
bool surplus_adjust(huge_pool* pool, int delta) {
    for (int n = 0; n < huge_node_count; n++) {
        if (delta < 0 && pool->node_surplus[n]) {
            pool->node_surplus[n]--;
            pool->surplus--;
            return true;
        }
        if (delta > 0 && pool->node_surplus[n] < pool->node_total[n]) {
            pool->node_surplus[n]++;
            pool->surplus++;
            return true;
        }
    }
    return false;
}

// Free low-memory pages first when shrinking (lock held): high memory is the better place for
// pages that only user space reads.
void low_pages_release(huge_pool* pool, u32 min) {
    list_node* l = &pool->free_lists[0];
    for (list_node* n = l->next; n != l && pool->total > min;) {
        list_node* next = n->next;
        page_record* page = container_of(n, page_record, link);
        if (!page_is_high(page)) {
            list_del(&page->link);
            pool->free--;
            pool->node_free[0]--;
            huge_page_release_to_allocator(pool, page);
        }
        n = next;
    }
}

// Lowers the reservation by n and gives back up to n surplus pages (lock held).
void unused_surplus_return(huge_pool* pool, u32 n) {
    pool->reserved -= n;
    if (pool->order >= huge_order_unmanaged) return;
    u32 nr = n < pool->surplus ? n : pool->surplus;
    while (nr--)
        if (!huge_pool_shrink_one(pool, true)) break;
}

}  // namespace

huge_block_alloc_fn huge_block_alloc = block_alloc_default;

void huge_pools_init() {
    if (huge_pool_count) return;
    huge_pool* p = &huge_pools[0];
    *p = huge_pool{};
    p->order = huge_pool_order;
    p->mask = ~uptr(huge_pool_page_size - 1);
    list_init(&p->free_lists[0]);
    snprintf(p->name, sizeof p->name, "hugepages-%ukB", huge_pool_page_size / 1024);
    huge_pool_count = 1;
    huge_default_index = 0;
}

bool page_is_huge(page_record* page) {
    page_record* head = compound_head(page);
    return page_flag_test(head, pg_head) &&
           head[1].link.next == reinterpret_cast<list_node*>(reinterpret_cast<void*>(&huge_page_free));
}

huge_pool* huge_pool_for_size(u32 size) {
    for (int i = 0; i < huge_pool_count; i++)
        if (huge_pool_size(&huge_pools[i]) == size) return &huge_pools[i];
    return nullptr;
}

huge_pool* huge_pool_of_page(page_record* page) {
    int order = compound_order(compound_head(page));
    for (int i = 0; i < huge_pool_count; i++)
        if (int(huge_pools[i].order) == order) return &huge_pools[i];
    return nullptr;
}

void huge_page_free(page_record* page) {
    // The sub-pool is read before the word is cleared: it is the one charged for this page.
    auto* spool = reinterpret_cast<huge_subpool*>(page->private_word);
    huge_pool* pool = huge_pool_of_page(page);
    page->private_word = 0;
    page->owner = nullptr;
    mm_assert(page_ref_count(page) == 0 && page->map_count == -1);
    mm_assert(pool);
    page->flags &= ~(page_flag(pg_swap_backed) | page_flag(pg_dirty) | page_flag(pg_referenced) |
                     page_flag(pg_uptodate) | page_flag(pg_error));
    {
        spinlock_guard g(huge_pool_lock);
        if (pool->node_surplus[0] && pool->order < huge_order_unmanaged) {
            huge_page_release_to_allocator(pool, page);
            pool->surplus--;
            pool->node_surplus[0]--;
        } else {
            page_enqueue(pool, page);
        }
    }
    huge_subpool_put_pages(spool, 1);
}

page_record* huge_pool_page_dequeue(huge_pool* pool, int node) {
    if (list_empty(&pool->free_lists[node])) return nullptr;
    page_record* page = container_of(pool->free_lists[node].next, page_record, link);
    list_del(&page->link);
    list_init(&page->link);
    __atomic_store_n(&page->ref_count, 1, __ATOMIC_RELAXED);
    pool->free--;
    pool->node_free[node]--;
    return page;
}

void huge_page_release_to_allocator(huge_pool* pool, page_record* page) {
    constexpr u32 cleared = page_flag(pg_locked) | page_flag(pg_error) | page_flag(pg_referenced) |
                            page_flag(pg_dirty) | page_flag(pg_active) | page_flag(pg_reserved) |
                            page_flag(pg_private) | page_flag(pg_writeback);
    pool->total--;
    pool->node_total[0]--;
    u32 n = 1u << pool->order;
    for (u32 i = 0; i < n; i++) page[i].flags &= ~cleared;
    // The allocator's own destructor again, and the one reference its free drops.
    page[1].link.next = reinterpret_cast<list_node*>(reinterpret_cast<void*>(&compound_block_free));
    __atomic_store_n(&page->ref_count, 1, __ATOMIC_RELAXED);
    pages_free_block(page, pool->order);
}

page_record* huge_surplus_alloc(huge_pool* pool, int node) {
    if (pool->order >= huge_order_unmanaged) return nullptr;
    {
        // Counted before the allocation, so that racing takers cannot pass the limit together.
        spinlock_guard g(huge_pool_lock);
        if (pool->surplus >= pool->overcommit) return nullptr;
        pool->total++;
        pool->surplus++;
    }
    allocation_flags f = huge_alloc_flags | alloc_no_warn | alloc_repeat | alloc_compound;
    if (node >= 0) f |= alloc_this_node;
    page_record* page = huge_block_alloc(f, pool->order);
    spinlock_guard g(huge_pool_lock);
    if (page) {
        destructor_set(page);
        pool->node_total[0]++;
        pool->node_surplus[0]++;
        memory_event_add(ev_huge_alloc, 1);
    } else {
        pool->total--;
        pool->surplus--;
        memory_event_add(ev_huge_alloc_failed, 1);
    }
    return page;
}

page_record* huge_node_page_alloc(huge_pool* pool, int node) {
    page_record* page = nullptr;
    {
        spinlock_guard g(huge_pool_lock);
        if (pool->free > pool->reserved) page = huge_pool_page_dequeue(pool, node);
    }
    return page ? page : huge_surplus_alloc(pool, node);
}

int huge_pool_grow_one(huge_pool* pool) {
    page_record* page = huge_block_alloc(huge_alloc_flags | alloc_this_node | alloc_compound | alloc_repeat | alloc_no_warn,
                                         pool->order);
    if (!page) {
        preempt_disable();
        memory_event_add(ev_huge_alloc_failed, 1);
        preempt_enable();
        return 0;
    }
    {
        spinlock_guard g(huge_pool_lock);
        destructor_set(page);
        pool->total++;
        pool->node_total[0]++;
        memory_event_add(ev_huge_alloc, 1);
    }
    // Its last reference puts it on the free list.
    page_ref_drop(page);
    return 1;
}

int huge_pool_shrink_one(huge_pool* pool, bool surplus_only) {
    for (int n = 0; n < huge_node_count; n++) {
        if (surplus_only && !pool->node_surplus[n]) continue;
        if (list_empty(&pool->free_lists[n])) continue;
        page_record* page = container_of(pool->free_lists[n].next, page_record, link);
        list_del(&page->link);
        pool->free--;
        pool->node_free[n]--;
        if (surplus_only) {
            pool->surplus--;
            pool->node_surplus[n]--;
        }
        huge_page_release_to_allocator(pool, page);
        return 1;
    }
    return 0;
}

u32 huge_pool_resize(huge_pool* pool, u32 count) {
    if (pool->order >= huge_order_unmanaged) return pool->max_pages;
    spinlock_acquire(&huge_pool_lock);
    // Surplus pages in use become persistent first: nothing has to be allocated for them.
    while (pool->surplus && count > persistent(pool))
        if (!surplus_adjust(pool, -1)) break;
    while (count > persistent(pool)) {
        spinlock_release(&huge_pool_lock);
        int grown = huge_pool_grow_one(pool);
        spinlock_acquire(&huge_pool_lock);
        if (!grown || signal_pending_now()) goto out;
    }
    {
        // Never below what is reserved or in use: those pages stay, marked surplus below.
        u32 min = pool->reserved + pool->total - pool->free;
        if (min < count) min = count;
        low_pages_release(pool, min);
        while (min < persistent(pool))
            if (!huge_pool_shrink_one(pool, false)) break;
        while (count < persistent(pool))
            if (!surplus_adjust(pool, +1)) break;
    }
out:
    u32 result = persistent(pool);
    spinlock_release(&huge_pool_lock);
    return result;
}

int huge_pool_account(huge_pool* pool, s32 delta) {
    if (delta < 0) {
        spinlock_guard g(huge_pool_lock);
        unused_surplus_return(pool, u32(-delta));
        return 0;
    }
    if (delta == 0) return 0;
    list_node borrowed;
    list_init(&borrowed);
    s32 got = 0;
    spinlock_acquire(&huge_pool_lock);
    // Signed: free may be below reserved + delta by any amount, never wrap to a large need.
    s32 needed = s32(pool->reserved) + delta - s32(pool->free);
    if (needed <= 0) {
        pool->reserved += u32(delta);
    } else {
        bool failed = false;
        for (;;) {
            spinlock_release(&huge_pool_lock);
            for (s32 i = 0; i < needed; i++) {
                page_record* page = huge_surplus_alloc(pool, -1);
                if (!page) {
                    failed = true;
                    break;
                }
                list_add(&page->link, &borrowed);
                got++;
            }
            spinlock_acquire(&huge_pool_lock);
            if (failed) break;
            needed = s32(pool->reserved) + delta - (s32(pool->free) + got);
            if (needed <= 0) break;
        }
        if (failed) {
            spinlock_release(&huge_pool_lock);
            // Their destructor sees the surplus and returns them to the allocator.
            while (!list_empty(&borrowed)) {
                page_record* page = container_of(borrowed.next, page_record, link);
                list_del(&page->link);
                list_init(&page->link);
                page_ref_drop(page);
            }
            return -enomem;
        }
        // The pages the reservation needs go on the free list; the rest are given back.
        needed += got;
        pool->reserved += u32(delta);
        while (needed-- > 0 && !list_empty(&borrowed)) {
            page_record* page = container_of(borrowed.next, page_record, link);
            list_del(&page->link);
            __atomic_store_n(&page->ref_count, 0, __ATOMIC_RELAXED);
            page_enqueue(pool, page);
        }
    }
    bool short_of_pages = pool->free < u32(delta);
    if (short_of_pages) unused_surplus_return(pool, u32(delta));
    spinlock_release(&huge_pool_lock);
    while (!list_empty(&borrowed)) {
        page_record* page = container_of(borrowed.next, page_record, link);
        list_del(&page->link);
        list_init(&page->link);
        page_ref_drop(page);
    }
    return short_of_pages ? -enomem : 0;
}

u32 huge_pages_total() {
    u32 n = 0;
    spinlock_guard g(huge_pool_lock);
    for (int i = 0; i < huge_pool_count; i++) n += huge_pools[i].total << huge_pools[i].order;
    return n;
}

// The lines the memory summary shows; a C library reads the page size from the last one.
void huge_pages_summary_print(text_iterator* it) {
    u32 total = 0, free = 0, reserved = 0, surplus = 0, kb = huge_pool_page_size / 1024;
    if (huge_pool_count) {
        huge_pool* p = huge_default_pool();
        spinlock_guard g(huge_pool_lock);
        total = p->total, free = p->free, reserved = p->reserved, surplus = p->surplus;
        kb = 1u << (p->order + 2);
    }
    text_printf(it, "HugePages_Total:   %5u\nHugePages_Free:    %5u\nHugePages_Rsvd:    %5u\n"
                    "HugePages_Surp:    %5u\nHugepagesize:    %8u kB\n",
                total, free, reserved, surplus, kb);
}

void huge_pages_node_summary_print(text_iterator* it, int node) {
    u32 total = 0, free = 0, surplus = 0;
    if (huge_pool_count && node >= 0 && node < huge_node_count) {
        huge_pool* p = huge_default_pool();
        spinlock_guard g(huge_pool_lock);
        total = p->node_total[node], free = p->node_free[node], surplus = p->node_surplus[node];
    }
    text_printf(it, "Node %d HugePages_Total: %5u\nNode %d HugePages_Free:  %5u\nNode %d HugePages_Surp:  %5u\n",
                node, total, node, free, node, surplus);
}

}  // namespace kern
