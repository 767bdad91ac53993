// ext4 delayed allocation: reservations at write time, their settlement once write-back has
// allocated, their release when delayed pages go away, and the write begin and end of
// delayed-allocation files. The reservation counts of an inode live under its reservation
// lock; the volume's dirty-clusters counter holds the sum of every inode's, so the
// admission test of the allocator sees them as spoken for.
#include "ext4/alloc/e4_delalloc.h"
#include "ext4/inode/e4_trace.h"

#include "base/assertion.h"
#include "base/log.h"
#include "base/spinlock.h"
#include "core/log/warn.h"
#include "ext4/alloc/e4_alloc.h"
#include "ext4/mount/e4_error.h"
#include "ext4/inode/e4_aops.h"
#include "ext4/extents/e4_extent.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_handle.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/inode/e4_inode_env.h"
#include "ext4/journal2/journal2.h"
#include "memory/cache/file_io.h"
#include "memory/cache/page_cache.h"
#include "memory/cache/truncate.h"
#include "memory/pages/page_record.h"
#include "vfs/block/block_page_io.h"
#include "vfs/objects/superblock.h"
#include "vfs/writeback/writeback.h"

namespace kern {

namespace {

constexpr u32 wb_reason_fs_free_space = 6;

void dirty_sub(e4_fs_info* fs, u32 clusters) {
    if (clusters)
        batched_counter_add(&fs->dirty_clusters, -s64(clusters));
}

// The inode holds no delayed block any more: the rest of its metadata estimate goes back.
void reservation_drained(e4_fs_info* fs, e4_inode_mem* ei) {
    dirty_sub(fs, ei->reserved_meta);
    ei->reserved_meta = 0;
    ei->meta_estimate_len = 0;
}

// Gives back one reserved cluster of a delayed block that will never be allocated.
void cluster_release(inode_record* inode) {
    e4_fs_info* fs = e4_sb(inode->sb);
    e4_inode_mem* ei = e4_i(inode);
    spinlock_guard guard(&ei->reservation_lock);
    tracepoint_fire(tracepoint_e4_ev_delalloc_release, static_cast<const inode_record*>(inode), s32(1));
    if (!ei->reserved_data) {
        log_printf(KERN_NOTICE "ext4: inode %u: releasing a delayed block with no reservation left\n",
                   inode->number);
        KERN_WARN_IF(true);
        return;
    }
    ei->reserved_data--;
    dirty_sub(fs, 1);
    if (!ei->reserved_data)
        reservation_drained(fs, ei);
}

// Reserves one cluster and the metadata estimate of logical block `block`: 0 or -28. No
// commit is awaited here: the caller holds the page locked, and the committing transaction
// may be writing that very page as ordered data. The write begin waits instead, after
// letting the page go.
int cluster_reserve(inode_record* inode, u64 block) {
    e4_fs_info* fs = e4_sb(inode->sb);
    e4_inode_mem* ei = e4_i(inode);
    u32 saved_last, saved_len, md;
    {
        // The estimate is read and advanced in one hold: the write-back draining the
        // reservation resets it under this lock.
        spinlock_guard guard(&ei->reservation_lock);
        saved_last = ei->meta_estimate_last;
        saved_len = ei->meta_estimate_len;
        md = e4_has_extents(ei) ? e4_ext_meta_amount_locked(inode, u32(block)) : e4_ind_meta_amount(inode, block);
        md = (md + fs->cluster_ratio - 1) >> fs->cluster_bits;
        tracepoint_fire(tracepoint_e4_ev_delalloc_reserve, static_cast<const inode_record*>(inode), s32(md));
        // A cluster the running write claimed ahead: no counter to read or move.
        if (!md && ei->reserve_stock) {
            ei->reserve_stock--;
            ei->reserved_data += 1;
            return 0;
        }
    }
    if (!e4_claim_clusters(fs, u64(md) + 1, 0)) {
        spinlock_guard guard(&ei->reservation_lock);
        ei->reserved_data += 1;
        ei->reserved_meta += md;
        return 0;
    }
    spinlock_guard guard(&ei->reservation_lock);
    ei->meta_estimate_last = saved_last;
    ei->meta_estimate_len = saved_len;
    return -enospc;
}

// A write of whole pages with `blocks` new blocks still to reach claims their clusters at
// once (a bounded stock), which the blocks then take one by one under the reservation lock.
// Only one block a cluster: a cluster shared with a neighbour may already be reserved.
constexpr u32 reserve_stock_max = 64;

void stock_fill(inode_record* inode, u32 blocks) {
    e4_fs_info* fs = e4_sb(inode->sb);
    e4_inode_mem* ei = e4_i(inode);
    if (fs->cluster_ratio != 1 || blocks < 2 || __atomic_load_n(&ei->reserve_stock, __ATOMIC_RELAXED))
        return;
    u32 n = blocks < reserve_stock_max ? blocks : reserve_stock_max;
    if (e4_claim_clusters(fs, n, 0))
        return;  // short of space: the blocks claim one at a time, as they would anyway
    spinlock_guard guard(&ei->reservation_lock);
    ei->reserve_stock += n;
}

// Drops what a failed write instantiated past the size (delayed buffers give their
// reservations back through the invalidation).
void failed_write_truncate(inode_record* inode) {
    mapping_truncate_from(&inode->data, inode_size_read(inode));
    e4_size_truncate(inode);
}

// The buffer of the page holding byte `pos`.
block_buffer* buffer_at(page_record* page, s64 pos) {
    block_buffer* head = page_first_buffer(page);
    block_buffer* b = head;
    u32 at = u32(pos % page_size), start = 0;
    do {
        if (at < start + b->size)
            return b;
        start += b->size;
        b = b->next_in_page;
    } while (b != head);
    return head;
}

// What starting a handle would do first: -30 on a read-only volume or an aborted journal,
// and a wait while the volume is frozen.
int write_refused(superblock_record* sb) {
    if (sb->flags & sb_read_only)
        return -erofs;
    if (__atomic_load_n(&sb->frozen, __ATOMIC_ACQUIRE) >= s32(freeze_complete))
        sb_wait_unfrozen(sb);
    journal2_journal* j = e4_core(sb)->journal;
    if (j && (__atomic_load_n(&j->flags, __ATOMIC_RELAXED) & journal2_flag_aborted)) {
        e4_fs_abort(sb, "e4_delalloc_write_prepare", __LINE__, "detected aborted journal");
        return -erofs;
    }
    return 0;
}

}  // namespace

u64 e4_delalloc_fake_block(const e4_fs_info* fs) {
    constexpr u64 fake = 0xFFFFFFFFFFFF0000ull;
    return e4_blocks_count(fs) > fake ? ~0ull : fake;
}

bool e4_delalloc_inode(inode_record* inode) {
    e4_fs_info* fs = e4_sb(inode->sb);
    return (fs->mount_options & e4_opt_delalloc) && e4_inode_journal_mode(inode) != e4_opt_data_journal;
}

int e4_delalloc_block_prep(inode_record* inode, u64 block, block_buffer* b, int create) {
    e4_fs_info* fs = e4_sb(inode->sb);
    KERN_ASSERT(create && b->size == inode->sb->block_size);
    if (block > 0xFFFFFFFFull)
        return -efbig;
    e4_map_request map{0, u32(block), 1, 0};
    int n = e4_blocks_map(nullptr, inode, &map, 0);
    if (n < 0)
        return n;
    if (n > 0) {
        b->device = fs->device;
        b->block_number = map.physical;
        bb_set(b, bb_mapped);
        if (map.flags & e4_map_unwritten) {
            // Nothing to read there: a partial write zeroes the rest, write-back converts it.
            bb_set(b, bb_unwritten);
            bb_set(b, bb_fresh);
        }
        return 0;
    }
    if (!(map.flags & e4_map_from_cluster)) {
        if (int err = cluster_reserve(inode, block))
            return err;
    }
    b->device = fs->device;
    b->block_number = e4_delalloc_fake_block(fs);
    // One update: no reader sees the fake block mapped but not yet delayed.
    __atomic_fetch_or(&b->state, (1u << bb_mapped) | (1u << bb_fresh) | (1u << bb_delayed), __ATOMIC_ACQ_REL);
    return 0;
}

int e4_delalloc_space_low(superblock_record* sb) {
    e4_fs_info* fs = e4_sb(sb);
    s64 free = batched_counter_read_positive(&fs->free_clusters) << fs->cluster_bits;
    s64 dirty = batched_counter_read_positive(&fs->dirty_clusters) << fs->cluster_bits;
    // Space is getting short: have the flusher turn reservations into allocations early.
    if (dirty && free < 2 * dirty && rw_sem_try_read(&sb->umount_sem)) {
        sb_writeback_start_if_idle(sb, wb_reason_fs_free_space);
        rw_sem_release_read(&sb->umount_sem);
    }
    s64 watermark = s64(4) * batched_counter_batch * max_cpus;
    return 2 * free < 3 * dirty || free < dirty + watermark;
}

void e4_delalloc_stock_release(inode_record* inode) {
    e4_inode_mem* ei = e4_i(inode);
    if (!__atomic_load_n(&ei->reserve_stock, __ATOMIC_RELAXED))
        return;
    spinlock_guard guard(&ei->reservation_lock);
    dirty_sub(e4_sb(inode->sb), ei->reserve_stock);
    ei->reserve_stock = 0;
}

int e4_delalloc_write_prepare(open_file* file, file_mapping_record* m, s64 pos, u32 len, u32 flags,
                              page_record** out, void** priv) {
    inode_record* inode = m->owner;
    tracepoint_fire(tracepoint_e4_ev_delalloc_write_begin, static_cast<const inode_record*>(inode), pos, len, flags);
    *out = nullptr;
    // Clusters this write claimed ahead were promised when space was plentiful: its next
    // blocks take those, and need no new look at the counters.
    bool stocked = __atomic_load_n(&e4_i(inode)->reserve_stock, __ATOMIC_RELAXED);
    if (!stocked && e4_delalloc_space_low(inode->sb)) {
        // Too little space left to promise it: allocate now.
        *priv = reinterpret_cast<void*>(1);
        return e4_ordered_ops.write_begin(file, m, pos, len, flags, out, priv);
    }
    *priv = nullptr;
    if (int err = e4_inode_track_attach(inode))
        return err;
    // No handle here: a delayed write logs nothing unless it moves the on-disk size, and the
    // end opens one for that after letting the page go. What starting one would refuse is
    // refused the same way.
    if (int err = write_refused(inode->sb))
        return err;
    int retries = 0;
    for (;;) {
        page_record* page = page_cache_grab_for_write(m, u32(pos >> page_shift), flags);
        if (!page)
            return -enomem;
        // A page new to the cache, its whole written and more following: most likely the
        // start of new blocks, claimed together.
        if (u32 ahead = write_begin_pages_ahead(flags); ahead && len == page_size && !page_has_buffers(page))
            stock_fill(inode, (ahead + 1) << (page_shift - inode->block_bits));
        int err = block_write_prepare(page, pos, len, e4_delalloc_block_prep);
        if (!err) {
            *out = page;
            return 0;
        }
        page_unlock_and_wake(page);
        page_ref_drop(page);
        if (pos + len > inode_size_read(inode))
            failed_write_truncate(inode);
        if (err == -enospc && e4_retry_alloc_check(inode->sb, &retries))
            continue;
        return err;
    }
}

int e4_delalloc_write_finish(open_file* file, file_mapping_record* m, s64 pos, u32 len, u32 copied,
                             page_record* page, void* priv) {
    inode_record* inode = m->owner;
    e4_inode_mem* ei = e4_i(inode);
    if (priv) {
        u32 mode = e4_inode_journal_mode(inode);
        KERN_ASSERT(mode != e4_opt_data_journal);
        const file_mapping_operation_table* t = mode == e4_opt_data_ordered ? &e4_ordered_ops : &e4_writeback_ops;
        return t->write_end(file, m, pos, len, copied, page, priv);
    }
    tracepoint_fire(tracepoint_e4_ev_delalloc_write_end, static_cast<const inode_record*>(inode), pos, len, copied);
    s64 end = pos + copied;
    // Only a write ending inside an allocated block moves the on-disk size now; delayed blocks
    // move it when write-back allocates them, and that handle logs the inode.
    bool may_grow = false;
    if (copied && end > ei->disk_size && page_has_buffers(page)) {
        block_buffer* b = buffer_at(page, end - 1);
        may_grow = bb_test(b, bb_mapped) && !bb_test(b, bb_delayed) && !bb_test(b, bb_unwritten);
    }
    u32 done;
    if (e4_env_has_journal(inode)) {
        done = block_write_finish(m, pos, len, copied, page);
        if (pos + done > inode_size_read(inode))
            inode_size_write(inode, pos + done);
        page_unlock_and_wake(page);
        page_ref_drop(page);
    } else {
        // Without a journal fsync writes the inode only when it is marked dirty.
        done = generic_write_finish(m, pos, len, copied, page);
    }
    // A short copy past the size: the delayed blocks it reserved there hold no data, and no
    // write-back would ever give their reservations back.
    if (done < len && pos + len > inode_size_read(inode))
        failed_write_truncate(inode);
    if (!may_grow || !done)
        return int(done);
    end = pos + done;
    // The handle is opened with the page let go: a commit may be writing that page as ordered
    // data while it waits for running handles to close. Write-back may have moved the size
    // meanwhile, so it is tested again under the lock.
    journal2_handle* h = e4_handle_start_inode(inode, 1);
    if (is_err(h))
        return int(ptr_err(h));
    int err = 0;
    bool disk_grew = false;
    rw_sem_write(&ei->data_sem);
    if (end > ei->disk_size && end <= inode_size_read(inode)) {
        if (e4_inode_journal_mode(inode) == e4_opt_data_ordered && e4_handle_valid(h) && ei->jinode)
            err = journal2_inode_attach_to_transaction(h, ei->jinode);
        if (!err) {
            ei->disk_size = end;
            disk_grew = true;
        }
    }
    rw_sem_release_write(&ei->data_sem);
    if (disk_grew)
        err = e4_inode_mark_dirty(h, inode);
    int e = E4_HANDLE_STOP(h);
    if (!err)
        err = e;
    return err ? err : int(done);
}

void e4_delalloc_reserve_update(inode_record* inode, u32 used, int quota_claim) {
    e4_fs_info* fs = e4_sb(inode->sb);
    e4_inode_mem* ei = e4_i(inode);
    bool drained;
    {
        spinlock_guard guard(&ei->reservation_lock);
        tracepoint_fire(tracepoint_e4_ev_delalloc_reserve_update, static_cast<const inode_record*>(inode), s32(used),
                        s32(quota_claim));
        if (used > ei->reserved_data) {
            log_printf(KERN_NOTICE "ext4: inode %u: %u clusters used, only %u reserved\n", inode->number, used,
                       ei->reserved_data);
            KERN_WARN_IF(true);
            used = ei->reserved_data;
        }
        if (ei->allocated_meta > ei->reserved_meta) {
            log_printf(KERN_NOTICE "ext4: inode %u: %u metadata blocks used, only %u reserved\n", inode->number,
                       ei->allocated_meta, ei->reserved_meta);
            KERN_WARN_IF(true);
            ei->allocated_meta = ei->reserved_meta;
        }
        ei->reserved_data -= used;
        ei->reserved_meta -= ei->allocated_meta;
        dirty_sub(fs, used + ei->allocated_meta);
        ei->allocated_meta = 0;
        drained = !ei->reserved_data;
        if (drained)
            reservation_drained(fs, ei);
    }
    // The blocks were charged to the inode's count when they were allocated.
    if (drained && !__atomic_load_n(&inode->writers, __ATOMIC_ACQUIRE))
        e4_discard_inode_prealloc(inode);
}

void e4_delalloc_page_invalidate(page_record* page, u32 offset) {
    KERN_ASSERT(page_flag_test(page, pg_locked));
    inode_record* inode = page_mapping(page)->owner;
    e4_fs_info* fs = e4_sb(inode->sb);
    u32 count = 0;
    if (page_has_buffers(page)) {
        block_buffer* head = page_first_buffer(page);
        block_buffer* b = head;
        u32 start = 0;
        do {
            if (start >= offset && bb_test_clear(b, bb_delayed)) {
                bb_clear(b, e4_bb_da_mapped);
                ++count;
            }
            start += b->size;
            b = b->next_in_page;
        } while (b != head);
    }
    u32 clusters = (count + fs->cluster_ratio - 1) >> fs->cluster_bits;
    u64 first = (u64(page->index) << page_shift >> inode->block_bits) + (offset >> inode->block_bits);
    for (u32 i = clusters; i-- > 0;) {
        u64 block = first + (u64(i) << fs->cluster_bits);
        if (fs->cluster_ratio == 1 || !e4_delalloc_cluster_find(inode, u32(block), 1))
            cluster_release(inode);
    }
    e4_ordered_ops.invalidate_page(page, offset);
}

int e4_delalloc_flush(inode_record* inode) {
    tracepoint_fire(tracepoint_e4_ev_delalloc_flush, static_cast<const inode_record*>(inode));
    e4_inode_mem* ei = e4_i(inode);
    u32 data, meta;
    {
        spinlock_guard guard(&ei->reservation_lock);
        data = ei->reserved_data;
        meta = ei->reserved_meta;
    }
    if (!data && !meta)
        return 0;
    return mapping_writeout_start(&inode->data);
}

// Cluster helpers of the mapper: delayed buffers still waiting in the page cache.
int e4_delalloc_range_find(inode_record* inode, u32 first, u32 last, int backwards) {
    if (!(e4_sb(inode->sb)->mount_options & e4_opt_delalloc) || last < first)
        return 0;
    u32 shift = page_shift - inode->block_bits;
    u32 first_page = first >> shift, last_page = last >> shift;
    // Backwards only when a page is one block: then the nearest page answers first.
    bool down = backwards && shift == 0;
    for (u32 k = 0; k <= last_page - first_page; ++k) {
        u32 index = down ? last_page - k : first_page + k;
        page_record* page = page_cache_find(&inode->data, index);
        if (!page)
            continue;
        int found = 0;
        u32 found_block = 0;
        if (page_has_buffers(page)) {
            block_buffer* head = page_first_buffer(page);
            block_buffer* b = head;
            u32 block = index << shift;
            do {
                if (block >= first && block <= last && bb_test(b, bb_delayed) && !bb_test(b, e4_bb_da_mapped)) {
                    found = 1;
                    found_block = block;
                }
                ++block;
                b = b->next_in_page;
            } while (b != head && !found);
        }
        page_ref_drop(page);
        if (found) {
            tracepoint_fire(tracepoint_e4_ev_delalloc_range_find, static_cast<const inode_record*>(inode), first, last,
                            s32(backwards), s32(1), found_block);
            return 1;
        }
        if (k == last_page - first_page)
            break;
    }
    tracepoint_fire(tracepoint_e4_ev_delalloc_range_find, static_cast<const inode_record*>(inode), first, last,
                    s32(backwards), s32(0), 0u);
    return 0;
}

int e4_delalloc_cluster_find(inode_record* inode, u32 block, int backwards) {
    e4_fs_info* fs = e4_sb(inode->sb);
    u32 start = block & ~(fs->cluster_ratio - 1);
    return e4_delalloc_range_find(inode, start, start + fs->cluster_ratio - 1, backwards);
}

u32 e4_reserved_cluster_count(inode_record* inode, u32 first, u32 count) {
    tracepoint_fire(tracepoint_e4_ev_reserved_clusters, static_cast<const inode_record*>(inode), first, count);
    e4_fs_info* fs = e4_sb(inode->sb);
    if (!count)
        return 0;
    u32 last = first + count - 1;
    u32 clusters = (last >> fs->cluster_bits) - (first >> fs->cluster_bits) + 1;
    if (fs->cluster_ratio == 1)
        return clusters;
    u32 mask = fs->cluster_ratio - 1;
    // A cluster shared with delayed blocks outside the range keeps its reservation for them.
    if ((first & mask) && e4_delalloc_range_find(inode, first & ~mask, first - 1, 0))
        --clusters;
    if ((last & mask) != mask && clusters && e4_delalloc_range_find(inode, last + 1, last | mask, 0))
        --clusters;
    return clusters;
}

}  // namespace kern
