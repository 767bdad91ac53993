// Write-back of delayed-allocation files: dirty pages are collected into runs of contiguous
// blocks whose buffers are delayed or unwritten, each run is allocated by one mapping call in
// one handle (settling its reservation), the on-disk size is raised, and the pages written.
//
//   collect:  page i, i+1, ... locked ──> buffers appended while block and state continue
//   map:      e4_blocks_map(first, n, create [| unwritten for I/O] [| reservation made])
//   submit:   delayed buffers take their blocks; a page still holding an unplaced buffer is
//             left dirty for the next pass
//
// Pages stay locked from collection to submission, so nobody writes, truncates or maps them
// meanwhile.
#include "base/assertion.h"
#include "base/block/block_layer.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "ext4/inode/e4_aops.h"
#include "ext4/alloc/e4_delalloc.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_handle.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/inode/e4_io.h"
#include "ext4/inode/e4_trace.h"
#include "memory/cache/page_cache.h"
#include "memory/cache/writeout_commit.h"
#include "memory/objects/sized_alloc.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "memory/space/fault.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_device.h"
#include "vfs/block/block_page_io.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

constexpr u32 run_state_mask = (1u << bb_up_to_date) | (1u << bb_mapped) | (1u << bb_delayed) | (1u << bb_unwritten);
constexpr u32 run_max_bytes = 8u << 20;
constexpr u32 block_mapped_run_max = 64;  // an indirect map's allocation step
constexpr u32 enospc_retries = 8;

struct e4_delalloc_run {
    inode_record* inode;
    u64 first_block;
    u32 size;  // bytes; 0: empty
    u32 state;
    u32 first_page, next_page;
    writeout_request* wbc;
    bool io_done;
    s32 pages_written;
    s32 budget;  // pages the collection may still take
    int result;
    u32 resume;  // where the next collection starts
    // The collected pages in order, while they fit (else they are looked up again).
    page_record** pages;
    u32 pages_cap;
    u32 room;  // bytes a run may take without the checks of each addition
};

// A run's blocks fill at most this many pages, plus the page that ended it.
constexpr u32 run_pages_cap = (run_max_bytes >> page_shift) + 1;

void e4_delalloc_submit_io(e4_delalloc_run* run, const e4_map_request* map, u32 map_flags);

// Pages of [first_page, next_page), all locked by the collection, a batch at a time. Each is
// passed with a reference (the collection's, for a page kept in the run's array), which fn
// (which may let the page go) either takes over, answering true, or leaves to be dropped here.
template <typename F>
void run_pages(e4_delalloc_run* run, F fn) {
    u32 count = run->next_page - run->first_page;
    bool kept = run->pages && count <= run->pages_cap;
    file_mapping_record* m = &run->inode->data;
    u32 index = run->first_page;
    page_record* batch[14];
    // One call of fn, for the kept array at once or for each lookup's batch: the compiler
    // builds fn into this loop, which runs for every page written.
    while (index < run->next_page) {
        page_record** pages = run->pages;
        u32 got = count;
        if (!kept) {
            u32 want = run->next_page - index < 14 ? run->next_page - index : 14;
            got = page_cache_find_contiguous(m, index, want, batch);
            pages = batch;
        }
        KERN_ASSERT(got > 0 && pages[0]->index == index);
        for (u32 i = 0; i < got; ++i) {
            page_record* page = pages[i];
            KERN_ASSERT(page->index == index + i);
            if (!fn(page))
                page_ref_drop(page);
        }
        index += got;
    }
    // The run outgrew the array, which the collection filled whole: its references go too.
    if (!kept && run->pages)
        for (u32 i = 0; i < run->pages_cap; ++i)
            page_ref_drop(run->pages[i]);
}

// The run's blocks could not be placed and never will: the pages' data is lost. Say so in the
// mapping, so fsync and close report it, and give back their reservations.
void run_pages_drop(e4_delalloc_run* run, int err) {
    file_mapping_record* m = &run->inode->data;
    mapping_set_error(m, err);
    run_pages(run, [&](page_record* page) {
        e4_delalloc_page_invalidate(page, 0);
        page_dirty_clear_before_io(page);
        page_flag_clear(page, pg_uptodate);
        page_unlock_and_wake(page);
        return false;
    });
    run->first_page = run->next_page;
}

void map_failure_report(e4_delalloc_run* run, u32 blocks, int err) {
    inode_record* inode = run->inode;
    e4_fs_info* fs = e4_sb(inode->sb);
    e4_inode_mem* ei = e4_i(inode);
    log_printf(KERN_CRIT "ext4: delayed block allocation failed for inode %u at logical block %llu with max "
                         "blocks %u with error %d\n",
               inode->number, static_cast<unsigned long long>(run->first_block), blocks, err);
    log_printf(KERN_CRIT "ext4: this should not happen!! data will be lost\n");
    if (err == -enospc) {
        log_printf(KERN_CRIT "ext4: free blocks %llu, free counter %lld, dirty counter %lld\n",
                   static_cast<unsigned long long>(e4_free_clusters_total(fs) << fs->cluster_bits),
                   static_cast<long long>(batched_counter_sum(&fs->free_clusters) << fs->cluster_bits),
                   static_cast<long long>(batched_counter_sum(&fs->dirty_clusters) << fs->cluster_bits));
        log_printf(KERN_CRIT "ext4: inode %u: reserved data %u, reserved metadata %u\n", inode->number,
                   ei->reserved_data, ei->reserved_meta);
    }
}

// Newly allocated blocks [first, first + n) may still have stale copies in the device's own
// cache (metadata freed earlier): those go. One batched lookup finds the device pages present
// in the range, and only the blocks on them are looked up one by one; a run of fresh data
// blocks usually has none.
void new_blocks_alias_unmap(block_device_record* dev, u64 first, u32 n) {
    u32 shift = page_shift - u32(__builtin_ctz(dev->block_size));
    u64 end = first + n;
    u64 last_index = (end - 1) >> shift;
    if (last_index > 0xffffffffull) {
        for (u64 b = first; b < end; ++b)
            buffer_alias_unmap(dev, b);
        return;
    }
    file_mapping_record* m = dev->inode->mapping;
    u32 index = u32(first >> shift);
    page_record* batch[14];
    u32 at[14];
    for (;;) {
        u32 got = page_cache_find_batch(m, index, 14, batch);
        for (u32 i = 0; i < got; ++i) {
            at[i] = batch[i]->index;
            page_ref_drop(batch[i]);
        }
        for (u32 i = 0; i < got && at[i] <= last_index; ++i) {
            u64 lo = u64(at[i]) << shift, hi = u64(at[i] + 1) << shift;
            for (u64 b = lo > first ? lo : first; b < (hi < end ? hi : end); ++b)
                buffer_alias_unmap(dev, b);
        }
        if (got < 14 || at[got - 1] >= last_index)
            return;
        index = at[got - 1] + 1;
    }
}

void e4_delalloc_map_submit(e4_delalloc_run* run) {
    inode_record* inode = run->inode;
    e4_fs_info* fs = e4_sb(inode->sb);
    e4_inode_mem* ei = e4_i(inode);
    run->io_done = true;
    bool placed = (run->state & (1u << bb_mapped)) && !(run->state & ((1u << bb_delayed) | (1u << bb_unwritten)));
    if (run->size == 0 || placed) {
        e4_delalloc_submit_io(run, nullptr, 0);
        return;
    }
    journal2_handle* h = e4_current_handle();
    KERN_ASSERT(h);
    u32 blocks = run->size >> inode->block_bits;
    e4_map_request map{0, u32(run->first_block), blocks, 0};
    u32 flags = e4_get_create;
    if (e4_unwritten_first(inode))
        flags |= e4_get_create | e4_get_unwritten_ext | e4_get_io_prepare;
    if (run->state & (1u << bb_delayed))
        flags |= e4_get_delalloc_reserved;
    int n = e4_blocks_map(h, inode, &map, flags);
    if (n < 0) {
        if (n == -eagain || (n == -enospc && e4_free_clusters_total(fs))) {
            // Placed later: the pages go back dirty (and a full-looking volume waits for a commit).
            if (n == -enospc)
                run->result = -enospc;
            e4_delalloc_submit_io(run, nullptr, 0);
            return;
        }
        if (!e4_aborted(fs))
            map_failure_report(run, blocks, n);
        run->result = n;
        run_pages_drop(run, n);
        return;
    }
    KERN_ASSERT(n > 0);
    if (map.flags & e4_map_new) {
        new_blocks_alias_unmap(fs->device, map.physical, u32(n));
        if (e4_inode_journal_mode(inode) == e4_opt_data_ordered && ei->jinode) {
            if (int err = journal2_inode_attach_to_transaction(h, ei->jinode))
                run->result = err;
        }
    }
    s64 size = inode_size_read(inode);
    s64 reach = s64((run->first_block + u64(n)) << inode->block_bits);
    s64 disk = reach < size ? reach : size;
    if (disk > ei->disk_size) {
        rw_sem_write(&ei->data_sem);
        if (disk > ei->disk_size)
            ei->disk_size = disk;
        rw_sem_release_write(&ei->data_sem);
        if (e4_inode_mark_dirty(h, inode))
            E4_INODE_ERROR(inode, 0, "Failed to mark inode %u dirty", inode->number);
    }
    e4_delalloc_submit_io(run, &map, flags);
}

// Writes the run's pages: buffers inside the mapped run take their blocks; a page that still
// holds a delayed or unwritten dirty buffer is skipped, unlocked and left dirty.
void e4_delalloc_submit_io(e4_delalloc_run* run, const e4_map_request* map, u32 map_flags) {
    inode_record* inode = run->inode;
    e4_fs_info* fs = e4_sb(inode->sb);
    KERN_ASSERT(run->first_page != run->next_page);
    u32 shift = page_shift - inode->block_bits;
    bool uninit = map_flags & e4_get_io_prepare;
    // A block is in the mapped run when its distance past the first is under the length.
    u64 map_first = map ? map->logical : 0;
    u32 map_len = map ? map->length : 0;
    run->resume = run->next_page;
    int first_err = 0;
    // One block request per run of contiguous blocks across the pages.
    bool mblk = fs->mount_options & e4_opt_mblk_io_submit;
    e4_io_submit submit{};
    submit.kind = run->wbc->sync_mode == writeout_all ? (blk_mode_write | blk_mode_sync) : blk_mode_write;
    e4_page_batch batch;
    batch.count = batch.written = 0;
    batch.first_err = 0;
    // Read once for the run: its pages are all locked, so a write ending in one of them has
    // set the size already, and a size read page by page could go stale just the same.
    s64 size = inode_size_read(inode);
    u64 size_page = u64(size) >> page_shift;
    // Compared as a page index (32 bits); a size past every index makes no page short.
    bool size_indexed = size_page <= 0xffffffffull;
    u32 size_index = size_indexed ? u32(size_page) : 0;
    u32 size_tail = size_indexed ? u32(size % page_size) : page_size;
    run_pages(run, [&](page_record* page) {
        KERN_ASSERT(page_flag_test(page, pg_locked) && !page_flag_test(page, pg_writeback));
        u32 len = page->index == size_index ? size_tail : page_size;
        bool created = false;
        if (!page_has_buffers(page)) {
            if (block_write_prepare(page, s64(page->index) << page_shift, len ? len : page_size,
                                    e4_block_map_cb_noalloc)) {
                page_dirty_again_for_writeback(run->wbc, page);
                page_unlock_and_wake(page);
                return false;
            }
            created = true;
        }
        bool unplaced = false;
        block_buffer* head = page_first_buffer(page);
        block_buffer* b = head;
        u64 block = u64(page->index) << shift;
        // A page of one buffer placed here goes into a request whole: the update that places
        // its block takes its dirty and fresh bits as well, as the request's building would.
        // Not a page whose buffers were just made: committing them dirties them again.
        bool sole = mblk && !created && head->next_in_page == head;
        u32 taken = e4_buffer_untaken;
        do {
            if (block - map_first < map_len) {
                u64 physical = map->physical + (block - map_first);
                // The page is locked: its delayed mark cannot change under us. The block is
                // in place before one update turns the mark into a mapping.
                u32 old = __atomic_load_n(&b->state, __ATOMIC_ACQUIRE);
                bool delayed = old & (1u << bb_delayed);
                if (delayed) {
                    b->device = fs->device;
                    b->block_number = physical;
                } else if (old & ((1u << bb_unwritten) | (1u << bb_mapped))) {
                    KERN_ASSERT(b->block_number == physical);
                }
                u32 clear = (1u << bb_delayed) | (1u << e4_bb_da_mapped) | (1u << bb_unwritten);
                u32 set = (delayed ? 1u << bb_mapped : 0) | (uninit ? 1u << e4_bb_uninit : 0);
                if (sole)
                    clear |= (1u << bb_dirty) | (1u << bb_fresh);
                u32 was = bb_change(b, set, clear);
                if (sole)
                    taken = was;
            }
            u32 now = __atomic_load_n(&b->state, __ATOMIC_ACQUIRE);
            if ((now & (1u << bb_dirty)) && (now & ((1u << bb_delayed) | (1u << bb_unwritten))))
                unplaced = true;
            ++block;
            b = b->next_in_page;
        } while (b != head);
        if (unplaced) {
            // Its remaining blocks were not allocated in this run: the next pass takes them.
            if (map && page->index < run->resume)
                run->resume = page->index;
            page_dirty_again_for_writeback(run->wbc, page);
            page_unlock_and_wake(page);
            return false;
        }
        if (created)
            block_commit_range(page, 0, len ? len : page_size);
        int err;
        if (mblk) {
            // Counted when the batch goes out; the batch takes the reference over.
            if (sole && e4_page_batch_add_sole(&batch, page, len ? len : page_size, taken))
                return true;
            if (int e = e4_page_batch_add(&submit, &batch, page, len ? len : page_size, run->wbc, taken);
                e && !first_err)
                first_err = e;
            return true;
        }
        page_dirty_clear_before_io(page);
        if (bb_test(head, e4_bb_uninit) && bb_test(head, bb_dirty) && bb_test(head, bb_mapped)) {
            e4_buffer_io_end_setup(head, inode);
            err = block_page_write_full_with_done(page, e4_block_map_cb_noalloc, run->wbc, e4_buffer_write_done);
        } else {
            err = block_page_write_full(page, e4_block_map_cb_noalloc, run->wbc);
        }
        if (!err)
            run->pages_written++;
        else if (!first_err)
            first_err = err;
        return false;
    });
    if (batch.count)
        e4_page_batch_submit(&submit, &batch, run->wbc);
    run->pages_written += batch.written;
    if (batch.first_err && !first_err)
        first_err = batch.first_err;
    e4_io_request_send(&submit);
    if (first_err && !run->result)
        run->result = first_err;
}

void extent_add_slow(e4_delalloc_run* run, u64 block, u32 size, u32 state) {
    inode_record* inode = run->inode;
    u32 n = run->size >> inode->block_bits;
    if (n >= run_max_bytes >> inode->block_bits) {
        e4_delalloc_map_submit(run);
        return;
    }
    if (!e4_has_extents(e4_i(inode))) {
        if (n >= block_mapped_run_max) {
            e4_delalloc_map_submit(run);
            return;
        }
        u32 room = (block_mapped_run_max - n) << inode->block_bits;
        if (size > room)
            size = room;
    }
    if (run->size == 0) {
        run->first_block = block;
        run->size = size;
        run->state = state & run_state_mask;
        return;
    }
    if (block == run->first_block + n && (state & run_state_mask) == run->state) {
        run->size += size;
        return;
    }
    e4_delalloc_map_submit(run);
}

// Most blocks continue the run, with room left in it: taken here, without the call.
inline void e4_delalloc_extent_add(e4_delalloc_run* run, u64 block, u32 size, u32 state) {
    if (run->size && run->size + size <= run->room && (state & run_state_mask) == run->state &&
        block == run->first_block + (run->size >> run->inode->block_bits)) {
        run->size += size;
        return;
    }
    extent_add_slow(run, block, size, state);
}

// Collects one run from page `index` on (locking its pages) and submits it when it ends:
// 1 when a run was submitted, 0 when the range ran out first (a collected run is left).
int e4_delalloc_pages_collect(file_mapping_record* m, e4_delalloc_run* run, u32 index, u32 end, u32* done) {
    writeout_request* wbc = run->wbc;
    inode_record* inode = m->owner;
    bool tagged = wbc->sync_mode == writeout_all || (wbc->flags & writeout_flag_tag_pages);
    u32 tag = tagged ? page_tag_towrite : page_tag_dirty;
    u32 shift = page_shift - inode->block_bits;
    // Each lookup walks the tree from its root: a few of them per bottom node of it.
    constexpr u32 lookup_max = 32;
    page_record* batch[lookup_max];
    while (index <= end) {
        u32 want = (end - index < lookup_max - 1 ? end - index : lookup_max - 1) + 1;
        u32 got = page_cache_find_tagged_batch(m, &index, tag, want, batch);
        if (got == 0)
            return 0;
        int result = -1;
        for (u32 i = 0; i < got; ++i) {
            page_record* page = batch[i];
            if (result >= 0) {
                page_ref_drop(page);
                continue;
            }
            if (page->index > end) {
                result = 0;
                page_ref_drop(page);
                continue;
            }
            *done = page->index + 1;
            if (run->next_page != run->first_page && page->index != run->next_page) {
                e4_delalloc_map_submit(run);
                result = 1;
                page_ref_drop(page);
                continue;
            }
            page_lock(page);
            if (!page_flag_test(page, pg_dirty) || page_mapping(page) != m ||
                (page_flag_test(page, pg_writeback) && wbc->sync_mode == writeout_none)) {
                page_unlock_and_wake(page);
                page_ref_drop(page);
                continue;
            }
            if (page_flag_test(page, pg_writeback))
                page_bit_clear_wait(page, pg_writeback);
            if (run->next_page == run->first_page)
                run->first_page = page->index;
            // Kept with its reference for submission (run_pages drops it).
            bool kept = run->pages && page->index - run->first_page < run->pages_cap;
            if (kept)
                run->pages[page->index - run->first_page] = page;
            run->next_page = page->index + 1;
            if (!page_has_buffers(page)) {
                e4_delalloc_extent_add(run, u64(page->index) << shift, page_size, (1u << bb_dirty) | (1u << bb_up_to_date));
            } else {
                block_buffer* head = page_first_buffer(page);
                block_buffer* b = head;
                u64 block = u64(page->index) << shift;
                do {
                    KERN_ASSERT(!bb_test(b, bb_locked));
                    if (bb_test(b, bb_dirty) && (bb_test(b, bb_delayed) || bb_test(b, bb_unwritten)))
                        e4_delalloc_extent_add(run, block, b->size, b->state);
                    else if (bb_test(b, bb_dirty) && bb_test(b, bb_mapped) && run->size == 0)
                        run->state = b->state & run_state_mask;
                    // A submitted run let the page go: its buffers are not read again.
                    if (run->io_done)
                        break;
                    ++block;
                    b = b->next_in_page;
                } while (b != head);
            }
            if (!kept)
                page_ref_drop(page);
            if (run->io_done) {
                result = 1;
                continue;
            }
            if (--run->budget <= 0 && wbc->sync_mode == writeout_none)
                result = 0;
        }
        if (result >= 0)
            return result;
        if (index == 0)
            return 0;  // wrapped past the last index
        voluntary_resched();
    }
    return 0;
}

}  // namespace

u32 e4_dirty_pages_count(inode_record* inode, u32 start, u32 max) {
    file_mapping_record* m = &inode->data;
    u32 count = 0, index = start;
    page_record* batch[14];
    while (count < max) {
        u32 got = page_cache_find_tagged_batch(m, &index, page_tag_dirty, 14, batch);
        if (got == 0)
            break;
        bool stop = false;
        for (u32 i = 0; i < got; ++i) {
            page_record* p = batch[i];
            if (!stop && count < max && p->index == start + count && page_mapping(p) == m &&
                page_flag_test(p, pg_dirty) && !page_flag_test(p, pg_writeback) && page_has_buffers(p)) {
                block_buffer* head = page_first_buffer(p);
                block_buffer* b = head;
                do {
                    if (!bb_test(b, bb_delayed) && !bb_test(b, bb_unwritten))
                        stop = true;
                    b = b->next_in_page;
                } while (b != head && !stop);
                if (!stop)
                    ++count;
            } else {
                stop = true;
            }
            page_ref_drop(p);
        }
        if (stop || index == 0)
            break;
    }
    return count;
}

int e4_delalloc_pages_write_out(file_mapping_record* m, writeout_request* wbc) {
    inode_record* inode = m->owner;
    const inode_record* traced = inode;
    tracepoint_fire(tracepoint_e4_ev_delalloc_writepages, traced, static_cast<const writeout_request*>(wbc));
    e4_fs_info* fs = e4_sb(inode->sb);
    e4_inode_mem* ei = e4_i(inode);
    if (!__atomic_load_n(&m->page_count, __ATOMIC_RELAXED) || !mapping_has_tag(m, page_tag_dirty))
        return 0;
    if (e4_aborted(fs))
        return -erofs;
    // A commit writes what is already placed and allocates nothing: it cannot wait for a handle.
    if (wbc->flags & writeout_flag_commit)
        return mapping_writepages_generic(m, wbc);
    KERN_ASSERT(e4_inode_journal_mode(inode) != e4_opt_data_journal);
    bool cyclic = wbc->flags & writeout_flag_cyclic;
    bool whole = !cyclic && wbc->range_start == 0 && wbc->range_end == 0x7fffffffffffffffll;
    s64 saved_start = wbc->range_start;
    u32 index, end;
    bool past_zero = false;
    if (cyclic) {
        index = m->writeback_cursor;
        past_zero = index != 0;
        end = 0xffffffffu;
        wbc->flags &= ~writeout_flag_cyclic;
    } else {
        if (!page_index_of(wbc->range_start < 0 ? 0 : wbc->range_start, &index))
            return 0;
        end = page_index_last_of(wbc->range_end);
    }
    u32 bump = fs->bump_limit ? fs->bump_limit : e4_default_bump_limit;
    s32 limit = s32(bump << (20 - page_shift));
    s32 want;
    if (whole)
        want = wbc->pages_to_write == 0x7fffffff ? 0x7fffffff : wbc->pages_to_write * 8;
    else
        want = s32(e4_dirty_pages_count(inode, index, u32(limit)));
    if (want > limit || want < 0)
        want = limit;
    s32 raised = 0;
    if (wbc->pages_to_write < want) {
        raised = want - wbc->pages_to_write;
        wbc->pages_to_write = want;
    }
    // One plug across the runs: the last request of a run and the first of the next one,
    // when they continue each other on the disk, reach the device as one. A bitmap read
    // while mapping a run is not held back: the plug goes out whenever this task waits.
    // The runs' pages are kept as collected, so submission need not look them up again. The
    // array is only a shortcut: without it they are looked up, so the allocation neither
    // writes anything back (this may be reclaim's own write-back) nor warns.
    auto* pages = static_cast<page_record**>(
        sized_alloc(run_pages_cap * sizeof(page_record*), alloc_may_sleep | alloc_no_warn));
    io_plug plug;
    io_plug_start(&plug);
    int ret = 0;
    u32 done = index;
    s32 written = 0;
    bool io_done = false;
    u32 first = index;
    for (u32 pass = 0; pass < 2; ++pass) {
        if (wbc->sync_mode == writeout_all || (wbc->flags & writeout_flag_tag_pages))
            mapping_tag_pages_for_write(m, index, end);
        u32 retries = 0;
        while (!ret && wbc->pages_to_write > 0 && index <= end) {
            u32 n = ei->reserved_data;
            if (!e4_has_extents(ei) && n > block_mapped_run_max)
                n = block_mapped_run_max;
            journal2_handle* h = e4_handle_start_inode(inode, e4_chunk_credits(inode, n));
            if (is_err(h)) {
                ret = int(ptr_err(h));
                log_printf(KERN_CRIT "ext4: %d pages, inode %u: handle start failed with %d\n", wbc->pages_to_write,
                           inode->number, ret);
                break;
            }
            e4_delalloc_run run{};
            run.inode = inode;
            run.wbc = wbc;
            run.budget = wbc->pages_to_write;
            run.pages = pages;
            run.pages_cap = pages ? run_pages_cap : 0;
            run.room = e4_has_extents(ei) ? run_max_bytes : block_mapped_run_max << inode->block_bits;
            int made = e4_delalloc_pages_collect(m, &run, index, end, &done);
            if (!run.io_done && run.next_page != run.first_page) {
                e4_delalloc_map_submit(&run);
                made = 1;
            }
            tracepoint_fire(tracepoint_e4_ev_delalloc_write_pages, traced, static_cast<const writeout_request*>(wbc),
                            run.first_block, run.size, run.state, run.first_page, s32(run.io_done), run.pages_written);
            wbc->pages_to_write -= run.pages_written;
            written += run.pages_written;
            E4_HANDLE_STOP(h);
            if (run.result == -enospc && fs->journal && retries++ < enospc_retries) {
                // Blocks freed in the running transaction become usable once it commits.
                journal2_commit_nested_force(fs->journal);
                continue;
            }
            if (made) {
                ret = run.result;
                io_done = true;
                retries = 0;
                index = run.resume > index ? run.resume : run.next_page;
            } else {
                break;
            }
        }
        if (io_done || !past_zero || ret || first == 0)
            break;
        // Nothing from the cursor on: once round from the start, stopping before the cursor.
        index = 0;
        end = first - 1;
        past_zero = false;
    }
    io_plug_finish(&plug);
    if (pages)
        object_free(pages);
    if (cyclic)
        wbc->flags |= writeout_flag_cyclic;
    if ((cyclic || whole) && wbc->pages_to_write > 0)
        m->writeback_cursor = done;
    wbc->pages_to_write -= raised;
    wbc->range_start = saved_start;
    tracepoint_fire(tracepoint_e4_ev_delalloc_writepages_result, traced, static_cast<const writeout_request*>(wbc),
                    s32(ret), written);
    return ret;
}

}  // namespace kern
