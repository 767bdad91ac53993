// Pages of in-memory files: getting (and filling) a page, insertion, accounting, reads, writes,
// write-out that keeps pages resident, faults, attribute changes, truncation and eviction.
//
// Value entries in a ramstore file's tree stand for pages held in swap slots ((slot << 2) | 2).
// Nothing here creates them, but every walk copes with them: they count as non-resident pages
// and are dropped or replaced, never handed out as pages.
#include "base/assertion.h"
#include "base/lib/string.h"
#include "base/sched_api.h"
#include "core/log/warn.h"
#include "extfs/shared/memfs_acl.h"
#include "core/process/task_record.h"
#include "memory/groups/memgroup.h"
#include "memory/space/address_space.h"
#include "memory/space/commit.h"
#include "memory/space/fault.h"
#include "memory/cache/file_io.h"
#include "memory/reclaim/lru.h"
#include "memory/pages/page_alloc.h"
#include "memory/space/pagetable.h"
#include "memory/ramstore/ramstore.h"
#include "memory/objects/sized_alloc.h"
#include "memory/cache/truncate.h"
#include "sched/rcu/rcu.h"
#include "vfs/block/async_request.h"
#include "vfs/names/attr_change.h"
#include "vfs/objects/direntry.h"
#include "vfs/files/open_file.h"
#include "x86/paging/fixmap.h"
#include "x86/task/thread.h"

namespace kern {

namespace {

// Finds, creates, accounts, reads, writes and drops the pages of in-memory files. Reads, writes,
// faults and long links meet in ramstore_page_get, which returns a locked, referenced page and
// charges the instance's page limit and the commit counter before it allocates. The inode counts
// allocated pages; ramstore_recalc compares that with what the mapping still holds and gives the
// difference back, under the inode's ramstore lock. The tree is changed under the mapping's tree
// lock. Shrinking and eviction go through ramstore_truncate_range, and callers that shrink a file
// set the new size first.
constexpr allocation_flags reclaim_relevant = 0x11ef0;
constexpr u32 batch_max = 14;

bool is_page(const void* e) { return e && !radix_is_value_entry(e); }

s64 size_of(inode_record* inode) { return inode_size_read(inode); }

void committed_sub(u32 pages) { batched_counter_add_batch(&committed_pages_counter, -s64(pages), batched_counter_batch); }

}  // namespace

// Pages can leave the mapping without the inode's counters being told, so the loss is worked out
// here: with 10 allocated, 2 not resident and 5 in the mapping, 3 are given back and blocks falls
// by 24. The caller holds the ramstore lock. A negative result is normal while a page has been
// inserted but not yet counted.
void ramstore_recalc(inode_record* inode) {
    ramstore_inode* ri = ramstore_of(inode);
    s32 freed = s32(ri->allocated - ri->not_resident - inode->data.page_count);
    if (freed <= 0)
        return;
    ramstore_instance* in = ramstore_instance_of(inode->sb);
    // A limit of 0 means no limit, and then used_pages is not kept at all; ramstore_page_get
    // follows the same rule when charging.
    if (in->max_pages)
        batched_counter_add(&in->used_pages, -freed);
    ri->allocated -= u32(freed);
    inode->blocks -= 8ull * u32(freed);
    // Files with this flag are charged to the commit counter page by page, so they give it back
    // the same way. For the others ramstore_evict returns the charge by file size.
    if (ri->flags & ramstore_no_reserve)
        committed_sub(u32(freed));
}

// Compare and exchange on one tree slot; a null replacement deletes the entry. The caller holds
// the tree lock, and -enoent tells it that the slot no longer holds what it saw.
int ramstore_tree_replace(file_mapping_record* m, u32 index, void* expected, void* replacement) {
    KERN_ASSERT(!replacement || !radix_is_retry_entry(replacement));
    void** slot = radix_lookup_slot(&m->pages, index);
    if (!slot || *slot != expected)
        return -enoent;
    if (replacement)
        radix_slot_replace(slot, replacement);
    else
        radix_delete(&m->pages, index);
    return 0;
}

// With nothing expected this is a plain page cache insertion. Otherwise the page takes the place
// of a known entry, and the memgroup charge comes before the tree lock is taken.
int ramstore_page_insert(page_record* page, file_mapping_record* m, u32 index, allocation_flags flags,
                         void* expected) {
    if (!expected)
        return page_cache_insert(page, m, index, flags & reclaim_relevant);
    task_record* t = current_task();
    if (int err = memgroup_charge_cache_page(page, t ? t->own_address_space : nullptr, flags & reclaim_relevant))
        return err;
    // This reference belongs to the tree. Owner and index are filled in before the slot is
    // replaced, since a lookup may find the page right after that.
    page_ref_get(page);
    page->owner = m;
    page->index = index;
    u32 irq = spinlock_acquire_irqsave(&m->tree_lock);
    int err = ramstore_tree_replace(m, index, expected, page);
    if (!err) {
        m->page_count++;
        page_cache_count(page, 1);
    }
    spinlock_release_irqrestore(&m->tree_lock, irq);
    if (err) {
        page->owner = nullptr;
        memgroup_uncharge_cache_page(page);
        page_ref_drop(page);
    }
    return err;
}

// Collects up to 14 entries from first onward, whatever max asks for, with their indexes. Holes
// are skipped, so the indexes can have gaps and can lie beyond the range the caller has in mind.
u32 ramstore_find_pages_and_values(file_mapping_record* m, u32 first, u32 max, void** entries, u32* indexes) {
    unsigned long idx[batch_max];
    if (max > batch_max)
        max = batch_max;
    u32 irq = spinlock_acquire_irqsave(&m->tree_lock);
    u32 n = radix_gang_lookup(&m->pages, entries, idx, first, max);
    for (u32 i = 0; i < n; ++i) {
        indexes[i] = u32(idx[i]);
        // Pages get a reference under the tree lock, which the caller must drop. Value entries are
        // not page records and so have none.
        if (is_page(entries[i]))
            page_ref_get(static_cast<page_record*>(entries[i]));
    }
    spinlock_release_irqrestore(&m->tree_lock, irq);
    return n;
}

// Returns the page locked and referenced in out. Write mode ignores the file size; the other modes
// give -einval past the end. In read mode a hole is left alone and returns 0 with a null page,
// while the other modes fill it with a zeroed page, which dirty mode also marks dirty. The loop
// starts over whenever another task has changed the slot.
int ramstore_page_get(inode_record* inode, u32 index, page_record** out, int mode, allocation_flags flags,
                      u32* fault_bits) {
    if (index > 0x7fffffffu)
        return -efbig;
    file_mapping_record* m = &inode->data;
    ramstore_inode* ri = ramstore_of(inode);
    ramstore_instance* in = ramstore_instance_of(inode->sb);
    bool recalculated = false;
    *out = nullptr;
    for (;;) {
        page_record* p = page_cache_find_locked(m, index);
        void* value = nullptr;
        if (p && radix_is_value_entry(p)) {
            value = p;
            p = nullptr;
        }
        // A write may go past the end, because ramstore_write_end raises the size only afterwards.
        // For the rest, a file of 4096 bytes has index 0 only: index 1 starts at 4096 and is
        // refused.
        if (mode != ramstore_get_write && (s64(index) << page_shift) >= size_of(inode)) {
            if (p) {
                page_unlock_and_wake(p);
                page_ref_drop(p);
            }
            return -einval;
        }
        if (p) {
            KERN_ASSERT(page_flag_test(p, pg_uptodate));
            *out = p;
            return 0;
        }
        if (value) {
            // A page in a swap slot: there is no swap to read it back from.
            if (fault_bits)
                *fault_bits |= fault_major;
            // The slot is looked at once more: if the same value entry is still there the request
            // fails, and if it has changed the loop tries again. A real page found here carries a
            // reference that must be dropped first.
            page_record* q = page_cache_find(m, index);
            if (is_page(q))
                page_ref_drop(q);
            if (static_cast<void*>(q) == value)
                return -enomem;
            continue;
        }
        if (mode == ramstore_get_read)
            return 0;
        int err = 0;
        // The commit charge is taken first, so a refusal by the page limit below has to return it.
        if ((ri->flags & ramstore_no_reserve) && commit_charge_hook(nullptr, 1))
            err = -enospc;
        bool counted = false;
        if (!err && in->max_pages) {
            // The limit is tested before the page is added: with a limit of 100 and 100 in use,
            // the request is refused.
            if (batched_counter_compare(&in->used_pages, s64(in->max_pages), batched_counter_batch) >= 0)
                err = -enospc;
            else
                batched_counter_add(&in->used_pages, 1);
            counted = !err;
            if (err && (ri->flags & ramstore_no_reserve))
                committed_sub(1);
        }
        if (err) {
            if (recalculated)
                return err;
            // Pages that left the mapping may still be charged to this inode. One recalculation
            // can free that room, so the charge is tried a second time; the flag turns a second
            // refusal into the final error.
            recalculated = true;
            spinlock_guard g(&ri->lock);
            ramstore_recalc(inode);
            continue;
        }
        // Returns just what this round charged: the page limit only if it was counted, the commit
        // charge only for files charged per page.
        auto undo = [&] {
            if (counted)
                batched_counter_add(&in->used_pages, -1);
            if (ri->flags & ramstore_no_reserve)
                committed_sub(1);
        };
        p = pages_alloc(flags, 0);
        if (!p) {
            undo();
            return -enomem;
        }
        page_flag_set(p, pg_swap_backed);
        // The page is locked before it enters the tree, so others who find it wait until it has
        // been zeroed and marked up to date.
        page_flag_set(p, pg_locked);
        err = ramstore_page_insert(p, m, index, flags, nullptr);
        if (err) {
            page_flag_clear(p, pg_locked);
            page_ref_drop(p);
            undo();
            // Another task has filled the slot first; the next round finds its page.
            if (err == -eexist)
                continue;
            return err;
        }
        {
            // The page is counted after its insertion. The other way round, a recalculation in
            // between would take it for a lost page and give its charge back.
            spinlock_guard g(&ri->lock);
            ri->allocated++;
            inode->blocks += 8;
            ramstore_recalc(inode);
        }
        memset(page_address(p), 0, page_size);
        page_flag_set(p, pg_uptodate);
        if (mode == ramstore_get_dirty)
            page_mark_dirty(p);
        // The size check below is skipped for writes, whose page may lie past the current end.
        if (mode == ramstore_get_write) {
            *out = p;
            return 0;
        }
        // The file may have shrunk meanwhile: a page past its end must not stay.
        if ((s64(index) << page_shift) >= size_of(inode)) {
            page_flag_clear(p, pg_dirty);
            page_cache_delete(p);
            {
                spinlock_guard g(&ri->lock);
                ri->allocated--;
                inode->blocks -= 8;
            }
            undo();
            page_unlock_and_wake(p);
            page_ref_drop(p);
            return -einval;
        }
        *out = p;
        return 0;
    }
}

// The page comes back unlocked but referenced, and the caller drops that reference. Cache mode
// fills holes, so success comes with a page.
page_record* ramstore_mapping_page_read(file_mapping_record* m, u32 index, allocation_flags flags) {
    KERN_ASSERT(m->ops == &ramstore_mapping_ops);
    page_record* p = nullptr;
    int err = ramstore_page_get(m->owner, index, &p, ramstore_get_cache, flags, nullptr);
    if (err)
        return err_ptr<page_record>(err);
    page_unlock_and_wake(p);
    return p;
}

namespace {

// One segment of a read: like the generic page loop, without readahead; holes come from the
// zero page unless the reader is the kernel, which fills them.
void ramstore_read_pages(open_file* f, s64* pos, read_progress* rp) {
    inode_record* inode = f->mapping->owner;
    int mode = current_thread()->user_address_limit == 0xffffffffu ? ramstore_get_dirty : ramstore_get_read;
    u32 index;
    // Past the last index there is no page (files stop well before it): a cut index would read
    // the file's first pages.
    if (!page_index_of(*pos, &index))
        return;
    u32 offset = u32(*pos) & (page_size - 1);
    for (;;) {
        s64 size = size_of(inode);
        u32 end_index = u32(u64(size) >> page_shift);
        // Ends the read at the end of the file: with a size of 5000, end_index is 1 and the last
        // page holds 904 bytes, so offset 904 there stops the loop.
        if (index > end_index || (index == end_index && offset >= (u32(size) & (page_size - 1))))
            break;
        page_record* p = nullptr;
        int err = ramstore_page_get(inode, index, &p, mode, mapping_alloc_flags(f->mapping), nullptr);
        if (err) {
            if (err != -einval)  // past the end of file: no error
                rp->error = err;
            break;
        }
        if (p)
            page_unlock_and_wake(p);
        // Reads run without the inode mutex: the size may have changed while the page was got,
        // and a change during the copy makes the copy be made again.
        u32 seq;
        size = inode_size_read_seq(inode, &seq);
        end_index = u32(u64(size) >> page_shift);
        // The bytes of this page inside the file, by the newly read size: for 5000 bytes, index 0
        // has 4096, index 1 has 904 and later ones 0.
        u32 valid = index < end_index ? page_size : index == end_index ? u32(size) & (page_size - 1) : 0;
        if (valid <= offset) {
            if (p)
                page_ref_drop(p);
            break;
        }
        u32 chunk = valid - offset;
        if (chunk > rp->wanted)
            chunk = rp->wanted;
        if (p) {
            // Marked only when a copy starts at the page's beginning, so a page read in small
            // pieces counts as accessed once.
            if (offset == 0)
                page_record_access(p);
        } else {
            p = zero_page;
            page_ref_get(p);
        }
        u32 copied = file_read_copy_out(rp, p, offset, chunk);
        bool again = file_read_size_changed(rp, inode, seq, copied);
        page_ref_drop(p);
        if (again)
            continue;
        offset += copied;
        // Carries a full page over into the index: offset 1000 plus 3096 copied gives 4096, thus
        // the next index and offset 0.
        index += offset >> page_shift;
        offset &= page_size - 1;
        if (copied != chunk || rp->wanted == 0)
            break;
        voluntary_resched();
    }
    *pos = (s64(index) << page_shift) + offset;
}

}  // namespace

long ramstore_file_read(async_request* request, const void* segments, u32 count, s64 pos) {
    const io_segment* segs = static_cast<const io_segment*>(segments);
    open_file* f = request->file;
    u32 total = 0;
    if (int err = segments_check(segs, &count, &total, segments_for_read))
        return err;
    // The reader callback handles one segment at a time.
    long done = file_read_segments(f, segs, count, pos, 0, 0, ramstore_read_pages, &request->position);
    if (!(f->status_flags & file_status_no_atime))
        access_time_touch(&f->path);
    return done;
}

// The page stays locked until ramstore_write_end. It needs no preparation for a partial write,
// because a new page is already zeroed.
int ramstore_write_begin(open_file*, file_mapping_record* m, s64 pos, u32, u32, page_record** page, void**) {
    return ramstore_page_get(m->owner, u32(u64(pos) >> page_shift), page, ramstore_get_write, mapping_alloc_flags(m),
                             nullptr);
}

// The size grows by what was really copied, not by what was asked for, and the page is released
// only after it has been marked dirty.
int ramstore_write_end(open_file*, file_mapping_record* m, s64 pos, u32, u32 copied, page_record* page, void*) {
    inode_record* inode = m->owner;
    if (pos + copied > size_of(inode))
        inode_size_write(inode, pos + copied);
    page_mark_dirty(page);
    page_unlock_and_wake(page);
    page_ref_drop(page);
    return int(copied);
}

int ramstore_writepage(page_record* page, writeout_request* request) {
    KERN_ASSERT(page_flag_test(page, pg_locked));
    // Nowhere to write to: the page stays, dirty, and reclaim keeps it active.
    page_mark_dirty(page);
    // With write_page_activate the page goes back to the caller still locked; on the other path it
    // is unlocked here.
    if (request && (request->sync_mode & 0x8))
        return write_page_activate;
    page_unlock_and_wake(page);
    return 0;
}

namespace {

// Returns 1 only to the caller that turned the flag on. The plain test first avoids the atomic
// write for pages that are already dirty.
int ramstore_set_page_dirty(page_record* page) {
    if (page_flag_test(page, pg_dirty))
        return 0;
    if (__atomic_fetch_or(&page->flags, page_flag(pg_dirty), __ATOMIC_ACQ_REL) & page_flag(pg_dirty))
        return 0;
    if (file_mapping_record* m = page_mapping(page)) {
        u32 irq = spinlock_acquire_irqsave(&m->tree_lock);
        // Truncation may have removed the page since the first look, and the tag must not land on
        // an index the page no longer owns, hence the second test under the tree lock.
        if (page_mapping(page) == m)
            radix_tag_set(&m->pages, page->index, page_tag_dirty);
        spinlock_release_irqrestore(&m->tree_lock, irq);
    }
    return 1;
}

const region_operation_table ramstore_region_ops = {
    .fault = ramstore_fault,
};

}  // namespace

const file_mapping_operation_table ramstore_mapping_ops = {
    .write_page = ramstore_writepage,
    .set_page_dirty = ramstore_set_page_dirty,
    .write_begin = ramstore_write_begin,
    .write_end = ramstore_write_end,
};

// Cache mode makes a fault on a hole allocate a page, while one past the end of the file becomes a
// bus error, as does a full instance. The page is handed over locked, which fault_locked reports.
u32 ramstore_fault(region_record* region, fault_request* req) {
    inode_record* inode = region->file->mapping->owner;
    u32 bits = fault_locked;
    int err = ramstore_page_get(inode, req->page_offset, &req->page, ramstore_get_cache,
                                mapping_alloc_flags(region->file->mapping), &bits);
    if (err)
        return err == -enomem ? fault_oom : fault_bus_error;
    // Major faults are reported in the result bits; no per-CPU count of them exists yet.
    return bits;
}

int ramstore_mmap(open_file* file, region_record* region) {
    if (!(file->status_flags & file_status_no_atime))
        access_time_touch(&file->path);
    region->ops = &ramstore_region_ops;
    region->flags |= rf_may_nonlinear;
    return 0;
}

// Swaps the region's file. The old file's reference is dropped and none is taken on the new one,
// so the caller's reference passes to the region.
void ramstore_region_attach(region_record* region, open_file* file) {
    if (region->file)
        file_put(region->file);
    region->file = file;
    region->ops = &ramstore_region_ops;
    region->flags |= rf_may_nonlinear;
}

// Truncation: the same two passes as the page cache's, but value entries are deleted instead of
// truncated, pages are taken only while they still belong to the file, nothing waits for
// write-back (ramstore pages are never written back), and the straddling page is got in read
// mode and dirtied after zeroing.
void ramstore_truncate_range(inode_record* inode, s64 start, s64 end) {
    // The end is the last byte to remove, inclusive, and must be the last byte of a page; -1 means
    // to the end of the file.
    KERN_ASSERT(end == -1 || (end & (page_size - 1)) == page_size - 1);
    file_mapping_record* m = &inode->data;
    ramstore_inode* ri = ramstore_of(inode);
    // Only whole pages are removed. For start 5000 first is 2, and page 1 is kept but cleared from
    // byte 904 on.
    u32 first = u32((u64(start) + page_size - 1) >> page_shift);
    u32 partial = u32(start) & (page_size - 1);
    u32 last = page_index_last_of(end);
    u32 values = 0;
    void* entries[batch_max];
    u32 indexes[batch_max];
    auto pass = [&](bool thorough) {
        for (u32 index = first; index <= last;) {
            voluntary_resched();
            // The difference is compared before 1 is added, as last - index + 1 would wrap to 0
            // for the full index range.
            u32 want = last - index < batch_max - 1 ? last - index + 1 : batch_max;
            u32 n = ramstore_find_pages_and_values(m, index, want, entries, indexes);
            if (n == 0) {
                // The thorough pass ends only when a lookup from the very start finds nothing;
                // after reaching the end it goes back to first, to catch pages added behind it.
                if (!thorough || index == first)
                    break;
                index = first;
                continue;
            }
            // The lookup does not know the upper bound, so it may return only entries past last.
            // The range is then empty, but the references it took still have to be dropped.
            if (thorough && index == first && indexes[0] > last) {
                for (u32 i = 0; i < n; ++i)
                    if (is_page(entries[i]))
                        page_ref_drop(static_cast<page_record*>(entries[i]));
                break;
            }
            u32 seen = index;
            for (u32 i = 0; i < n; ++i) {
                seen = indexes[i];
                void* e = entries[i];
                if (!is_page(e)) {
                    if (seen <= last) {
                        u32 irq = spinlock_acquire_irqsave(&m->tree_lock);
                        // Counted only if the slot still held this entry. If it was replaced
                        // meanwhile, the thorough pass meets the new content.
                        if (ramstore_tree_replace(m, seen, e, nullptr) == 0)
                            values++;
                        spinlock_release_irqrestore(&m->tree_lock, irq);
                    }
                    continue;
                }
                page_record* p = static_cast<page_record*>(e);
                if (seen <= last) {
                    // The first pass skips pages that others have locked, and the second waits for
                    // them.
                    if (thorough)
                        page_lock(p);
                    if (thorough || page_trylock(p)) {
                        // The page may have left the file before its lock was obtained, and must
                        // then be left alone.
                        if (page_mapping(p) == m)
                            page_truncate_one(m, p);
                        page_unlock_and_wake(p);
                    }
                }
                page_ref_drop(p);
            }
            if (seen >= last)
                index = thorough ? first : last + 1;
            else
                index = seen + 1;
            if (!thorough && seen >= last)
                break;
        }
    };
    if (first <= last || end < 0)
        pass(false);
    if (partial) {
        page_record* p = nullptr;
        // Read mode does not fill a hole, which already reads as zeros and needs no clearing.
        if (ramstore_page_get(inode, first - 1, &p, ramstore_get_read, 0, nullptr) == 0 && p) {
            char* a = static_cast<char*>(temp_map_atomic(p));
            memset(a + partial, 0, page_size - partial);
            temp_map_atomic_release(a);
            page_mark_dirty(p);
            page_unlock_and_wake(p);
            page_ref_drop(p);
        }
    }
    if (first <= last || end < 0)
        pass(true);
    {
        spinlock_guard g(&ri->lock);
        // The deleted value entries must come off first. With 4 pages and 2 values all removed, 6
        // are then given back; without this step 2 would stay charged.
        ri->not_resident -= values;
        ramstore_recalc(inode);
    }
    inode->modify_time = inode->change_time = wall_time_coarse();
}

int ramstore_setattr(direntry* entry, attr_change_request* r) {
    inode_record* inode = entry->inode;
    if (int err = attr_change_allowed(inode, r))
        return err;
    if (mode_is_regular(inode->mode) && (r->valid & attr_size)) {
        s64 old = size_of(inode);
        s64 size = r->size;
        if (size != old) {
            if (size > old)
                cached_file_tail_zero(&inode->data, old, size);
            // The new size is set before the pages are dropped, so that ramstore_page_get refuses
            // faults past the new end instead of putting pages back.
            inode_size_write(inode, size);
            inode->modify_time = inode->change_time = wall_time_coarse();
        }
        if (size < old) {
            // Rounded up to a page, 5000 becomes 8192, so the page holding the new end stays
            // mapped. The first unmapping saves work during truncation; the second removes private
            // copies that faults made in the meantime.
            u64 hole = (u64(size) + page_size - 1) & ~u64(page_size - 1);
            file_mappings_unmap_range(&inode->data, hole, 0, true);
            ramstore_truncate_range(inode, size, -1);
            file_mappings_unmap_range(&inode->data, hole, 0, true);
        }
    }
    attr_copy_to_inode(inode, r);
    // The access list is adjusted after the copy, since it works from the inode's new mode.
    if (r->valid & attr_mode)
        return memfs_acl_mode_apply(inode);
    return 0;
}

// Files and long links give up their pages, short links their allocated text. Attributes and
// access lists go in either case.
void ramstore_evict(inode_record* inode) {
    ramstore_inode* ri = ramstore_of(inode);
    if (inode->data.ops == &ramstore_mapping_ops) {
        // The charge is worked out from the size, so this must come before the size is set to 0.
        if (!(ri->flags & ramstore_no_reserve))
            committed_sub(u32((u64(size_of(inode)) + page_size - 1) >> page_shift));
        inode_size_write(inode, 0);
        ramstore_truncate_range(inode, 0, -1);
        if (!list_empty(&ri->swap_link))
            list_del_init(&ri->swap_link);
    } else if (mode_is_link(inode->mode) && ri->link_text) {
        object_free(ri->link_text);
        ri->link_text = nullptr;
    }
    ramstore_xattrs_free(inode);
    memfs_acl_forget(inode);
    // By now every page should have been given back through ramstore_recalc, so blocks left over
    // point to an accounting mismatch.
    KERN_WARN_ONCE_IF(inode->blocks != 0);
    // This is the slot taken for the inode itself; those of additional names went back in
    // name_slot_release.
    ramstore_inode_slot_free(inode->sb);
    inode_clear_for_evict(inode);
}

}  // namespace kern
