// Truncation and invalidation passes over a mapping's page cache.
//
// A truncation makes two passes over [first, last]: a quick one that takes only the pages it
// can lock at once and that are not under write-back, then (after zeroing the straddling page)
// a thorough one that sleeps on page locks and write-back until no page of the range is left.
#include "memory/groups/memgroup.h"
#include "memory/cache/truncate.h"

#include "base/assertion.h"
#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "core/log/warn.h"
#include "memory/reclaim/lru.h"
#include "memory/space/mlock.h"
#include "memory/pages/page_alloc.h"
#include "memory/cache/page_cache.h"
#include "memory/space/pagetable.h"
#include "vfs/names/attr_change.h"
#include "vfs/block/block_buffer.h"
#include "vfs/objects/inode.h"
#include "x86/paging/fixmap.h"

namespace kern {

namespace {

constexpr u32 batch_max = 14;
constexpr int task_io_cancelled_bytes = 6;

inline bool page_is_mapped(const page_record* p) { return __atomic_load_n(&p->map_count, __ATOMIC_RELAXED) != -1; }

u32 batch_size(u32 index, u32 last) {
    u32 n = last - index;
    return (n < batch_max - 1 ? n : batch_max - 1) + 1;
}

void batch_release(page_record** batch, u32 n) {
    for (u32 i = 0; i < n; ++i)
        page_ref_drop(batch[i]);
}

void index_changed_warn(const page_record* p, u32 seen) { KERN_WARN_ONCE_IF(p->index != seen); }

void mlock_undo(page_record* p) {
    if (page_flag_test_clear(p, pg_mlocked))
        page_lock_clear(p);
}

// The end of the range as a page index; -1 means every page.
u32 last_index_of(s64 end) { return page_index_last_of(end); }

// Walks the cached pages of [first, last] in batches, calling fn(page, index) for each while
// the batch's reference is held; reschedules between batches.
template <typename F>
void range_walk(file_mapping_record* m, u32 first, u32 last, F fn) {
    page_record* batch[batch_max];
    for (u32 index = first; index <= last;) {
        u32 n = page_cache_find_batch(m, index, batch_size(index, last), batch);
        if (n == 0)
            break;
        u32 seen = index;
        // The batch's removals reach the memory group's counter once.
        memgroup_uncharge_batch_start();
        for (u32 i = 0; i < n; ++i) {
            seen = batch[i]->index;
            if (seen > last)
                break;
            fn(batch[i], seen);
        }
        batch_release(batch, n);
        memgroup_uncharge_batch_end();
        voluntary_resched();
        if (seen >= last)
            break;
        index = seen + 1;
    }
}

}  // namespace

void page_dirty_cancel(page_record* page, u32 bytes) {
    if (!page_flag_test_clear(page, pg_dirty))
        return;
    if (file_mapping_record* m = page_mapping(page); mapping_accounts_dirty(m)) page_dirty_uncount(page, m);
    if (bytes)
        if (task_record* t = current_task())
            t->io_accounting[task_io_cancelled_bytes] += bytes;
}

void page_invalidate_private(page_record* page, u32 offset) {
    file_mapping_record* m = page_mapping(page);
    if (m && m->ops && m->ops->invalidate_page)
        m->ops->invalidate_page(page, offset);
    else
        page_buffers_invalidate(page, offset);
}

int page_truncate_one(file_mapping_record* m, page_record* p) {
    if (page_is_mapped(p))
        file_mappings_unmap_range(m, u64(p->index) << page_shift, page_size, false);
    if (page_mapping(p) != m)
        return -eio;
    if (page_has_buffers(p))
        page_invalidate_private(p, 0);
    page_dirty_cancel(p, page_size);
    mlock_undo(p);
    page_flag_clear(p, pg_mapped_to_disk);
    page_cache_delete(p);
    return 0;
}

void mapping_truncate_range(file_mapping_record* m, s64 start, s64 end) {
    KERN_ASSERT(end == -1 || (end & (page_size - 1)) == page_size - 1);
    if (__atomic_load_n(&m->page_count, __ATOMIC_RELAXED) == 0)
        return;
    u32 partial = u32(start) & (page_size - 1);
    u64 first64 = (u64(start) + page_size - 1) >> page_shift;
    u32 last = last_index_of(end);
    u32 first = first64 > 0xffffffffull ? 0xffffffffu : u32(first64);
    page_record* batch[batch_max];

    // Quick pass: what can go without waiting.
    if (first64 <= last)
        range_walk(m, first, last, [m](page_record* p, u32 seen) {
            if (!page_trylock(p))
                return;
            index_changed_warn(p, seen);
            if (!page_flag_test(p, pg_writeback))
                page_truncate_one(m, p);
            page_unlock_and_wake(p);
        });

    // The page that straddles the start keeps its bytes before it.
    if (partial) {
        page_record* p = page_cache_find_locked(m, first - 1);
        if (p && !radix_is_value_entry(p)) {
            page_bit_clear_wait(p, pg_writeback);
            char* a = static_cast<char*>(temp_map_atomic(p));
            __builtin_memset(a + partial, 0, page_size - partial);
            temp_map_atomic_release(a);
            if (page_has_buffers(p))
                page_invalidate_private(p, partial);
            page_unlock_and_wake(p);
            page_ref_drop(p);
        }
    }
    if (first64 > last)
        return;

    // Thorough pass: every page of the range, waiting as needed, until a walk from the start
    // of the range finds none.
    for (u32 index = first;;) {
        voluntary_resched();
        u32 n = page_cache_find_batch(m, index, batch_size(index, last), batch);
        if (n == 0) {
            if (index == first)
                break;
            index = first;
            continue;
        }
        if (index == first && batch[0]->index > last) {
            batch_release(batch, n);
            break;
        }
        u32 seen = index;
        for (u32 i = 0; i < n; ++i) {
            page_record* p = batch[i];
            seen = p->index;
            if (seen > last)
                break;
            page_lock(p);
            index_changed_warn(p, seen);
            page_bit_clear_wait(p, pg_writeback);
            page_truncate_one(m, p);
            page_unlock_and_wake(p);
        }
        batch_release(batch, n);
        index = (seen >= last) ? first : seen + 1;
    }
}

void mapping_truncate_from(file_mapping_record* m, s64 from) { mapping_truncate_range(m, from, -1); }

void inode_truncate_cache_range(inode_record* inode, s64 start, s64 end) {
    u64 ustart = (u64(start) + page_size - 1) & ~u64(page_size - 1);
    u64 uend = ((u64(end) + 1) & ~u64(page_size - 1)) - 1;
    if (uend > ustart)
        file_mappings_unmap_range(inode->mapping, ustart, uend - ustart + 1, false);
    mapping_truncate_range(inode->mapping, start, end);
}

void cached_file_truncate(inode_record* inode, s64, s64 new_size) {
    u64 hole = (u64(new_size) + page_size - 1) & ~u64(page_size - 1);
    // The second unmap takes private copies made by faults between the first and the
    // truncation.
    file_mappings_unmap_range(inode->mapping, hole, 0, true);
    mapping_truncate_from(inode->mapping, new_size);
    file_mappings_unmap_range(inode->mapping, hole, 0, true);
}

void cached_file_tail_zero(file_mapping_record* m, s64 size, s64 to) {
    u32 from = u32(u64(size) & (page_size - 1));
    if (size < 0 || to <= size || from == 0)
        return;
    u64 index = u64(size) >> page_shift;
    if (index > 0xffffffffu)
        return;
    s64 page_start = s64(index << page_shift);
    u32 end = to - page_start < s64(page_size) ? u32(to - page_start) : page_size;
    page_record* p = page_cache_find_locked(m, u32(index));
    if (!p || radix_is_value_entry(p))
        return;
    page_bit_clear_wait(p, pg_writeback);
    // Up to date or not: no byte past the end is worth keeping.
    if (page_mapping(p) == m) {
        char* a = static_cast<char*>(temp_map_atomic(p));
        __builtin_memset(a + from, 0, end - from);
        temp_map_atomic_release(a);
    }
    page_unlock_and_wake(p);
    page_ref_drop(p);
}

void inode_set_size_and_truncate(inode_record* inode, s64 new_size) {
    s64 old = inode_size_read(inode);
    cached_file_tail_zero(inode->mapping, old, new_size);
    inode_size_write(inode, new_size);
    cached_file_truncate(inode, old, new_size);
}

int inode_truncate_to_size(inode_record* inode, s64 new_size) {
    if (int err = inode_new_size_check(inode, new_size))
        return err;
    inode_set_size_and_truncate(inode, new_size);
    if (inode->ops && inode->ops->truncate)
        inode->ops->truncate(inode);
    return 0;
}

int inode_punch_range(inode_record* inode, s64 start, s64 end) {
    if (!inode->ops || !inode->ops->truncate_range)
        return -enosys;
    u64 ustart = (u64(start) + page_size - 1) & ~u64(page_size - 1);
    u64 length = u64(end) + 1 > ustart ? u64(end) + 1 - ustart : 0;
    mutex_acquire(&inode->mutex);
    // No direct I/O exists yet, so none can be in flight here.
    if (length)
        file_mappings_unmap_range(inode->mapping, ustart, length, true);
    inode->ops->truncate_range(inode, start, end);
    if (length)
        file_mappings_unmap_range(inode->mapping, ustart, length, true);
    mutex_release(&inode->mutex);
    return 0;
}

int page_remove_on_error(file_mapping_record* m, page_record* page) {
    if (!m)
        return -einval;
    if (m->owner && !mode_is_regular(m->owner->mode))
        return -eio;
    return page_truncate_one(m, page);
}

namespace {

// Drops a locked, unmapped page that is clean after laundering: 0, or -16 when it cannot go.
int invalidate_locked(file_mapping_record* m, page_record* p) {
    if (page_mapping(p) != m)
        return -ebusy;
    if (page_has_buffers(p) && !page_release_private(p, alloc_kernel))
        return -ebusy;
    mlock_undo(p);
    u32 irq = spinlock_acquire_irqsave(&m->tree_lock);
    if (page_flag_test(p, pg_dirty)) {
        spinlock_release_irqrestore(&m->tree_lock, irq);
        return -ebusy;
    }
    KERN_ASSERT(!page_has_buffers(p));
    page_cache_remove(p);
    spinlock_release_irqrestore(&m->tree_lock, irq);
    if (m->ops && m->ops->page_freed)
        m->ops->page_freed(p);
    page_ref_drop(p);
    return 0;
}

// A clean page nobody else holds (the tree and the caller's batch reference) leaves its mapping.
int page_detach_from_mapping(file_mapping_record* m, page_record* p) {
    u32 irq = spinlock_acquire_irqsave(&m->tree_lock);
    if (page_ref_count(p) != 2 || page_flag_test(p, pg_dirty)) {
        spinlock_release_irqrestore(&m->tree_lock, irq);
        return 0;
    }
    page_cache_remove(p);
    spinlock_release_irqrestore(&m->tree_lock, irq);
    if (m->ops && m->ops->page_freed)
        m->ops->page_freed(p);
    page_ref_drop(p);
    return 1;
}

}  // namespace

int mapping_invalidate_range(file_mapping_record* m, u32 first, u32 last) {
    int result = 0;
    bool unmapped = false;
    range_walk(m, first, last, [&](page_record* p, u32 seen) {
        page_lock(p);
        index_changed_warn(p, seen);
        if (page_mapping(p) != m) {
            page_unlock_and_wake(p);
            return;
        }
        page_bit_clear_wait(p, pg_writeback);
        if (page_is_mapped(p)) {
            // The first mapped page unmaps the rest of the range in one go.
            u64 pages = unmapped ? 1 : u64(last - seen) + 1;
            file_mappings_unmap_range(m, u64(seen) << page_shift, pages << page_shift, false);
            unmapped = true;
        }
        KERN_ASSERT(!page_is_mapped(p));
        if (page_flag_test(p, pg_dirty) && page_mapping(p) == m && m->ops && m->ops->launder_page) {
            if (int r = m->ops->launder_page(p)) {
                if (r < 0)
                    result = r;
                page_unlock_and_wake(p);
                return;
            }
        }
        if (int r = invalidate_locked(m, p))
            result = r;
        page_unlock_and_wake(p);
    });
    return result;
}

int mapping_invalidate_all(file_mapping_record* m) { return mapping_invalidate_range(m, 0, 0xffffffffu); }

int page_invalidate_clean(page_record* p) {
    file_mapping_record* m = page_mapping(p);
    if (!m || page_flag_test(p, pg_dirty) || page_flag_test(p, pg_writeback) || page_is_mapped(p))
        return 0;
    if (page_has_buffers(p) && !page_release_private(p, 0))
        return 0;
    mlock_undo(p);
    return page_detach_from_mapping(m, p);
}

u32 mapping_invalidate_clean_pages(file_mapping_record* m, u32 first, u32 last) {
    // Pages still waiting in this CPU's LRU batches hold a reference of the batch that
    // would make them look busy.
    lru_drain_this_cpu();
    u32 dropped = 0;
    range_walk(m, first, last, [&](page_record* p, u32 seen) {
        if (!page_trylock(p))
            return;
        index_changed_warn(p, seen);
        int r = page_invalidate_clean(p);
        page_unlock_and_wake(p);
        if (r)
            dropped++;
        else
            page_deactivate(p);
    });
    return dropped;
}

}  // namespace kern
