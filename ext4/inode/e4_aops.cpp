// ext4 file data through the page cache, without delayed allocation, in the three journal
// modes:
//
//   ordered     blocks are mapped at write begin; the inode is filed with the transaction,
//               whose commit writes its dirty pages before the commit block
//   write-back  the same without the filing: only metadata is journalled
//   journalled  data buffers are logged like metadata, then written home
//
// Handles are started before page locks are taken, so the write-out of a page never starts a
// handle with the page locked (journalled pages are unlocked first) and never allocates.
#include "ext4/inode/e4_aops.h"
#include "ext4/inode/e4_trace.h"

#include "base/assertion.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "ext4/alloc/e4_delalloc.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_handle.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/inode/e4_inode_env.h"
#include "ext4/inode/e4_io.h"
#include "memory/cache/file_io.h"
#include "memory/cache/page_cache.h"
#include "memory/cache/truncate.h"
#include "memory/objects/sized_alloc.h"
#include "memory/pages/page_record.h"
#include "memory/space/address_space.h"
#include "memory/space/fault.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_page_io.h"
#include "vfs/block/mpage.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

constexpr page_flag_bit pg_checked = pg_owner_private;  // dirtied through a mapping: log it whole

// Calls fn on each buffer of the page overlapping [from, to); a buffer outside the range
// that is not up to date sets *partial. Stops at the first nonzero result and returns it.
template <typename F>
int page_buffers_walk(page_record* page, u32 from, u32 to, bool* partial, F fn) {
    block_buffer* head = page_first_buffer(page);
    block_buffer* b = head;
    u32 start = 0;
    do {
        u32 end = start + b->size;
        block_buffer* next = b->next_in_page;
        if (end <= from || start >= to) {
            if (partial && !bb_test(b, bb_up_to_date))
                *partial = true;
        } else if (int r = fn(b)) {
            return r;
        }
        start = end;
        b = next;
    } while (b != head);
    return 0;
}

bool journals_data(inode_record* inode) { return e4_inode_journal_mode(inode) == e4_opt_data_journal; }

int buffer_journal_write_access(journal2_handle* h, inode_record* inode, block_buffer* b) {
    if (!bb_test(b, bb_mapped) || bb_test(b, bb_journal_freed))
        return 0;
    // A buffer the preparation dirtied becomes journal-dirty once it has access.
    bool dirty = bb_test_clear(b, bb_dirty);
    int err = E4_JNL_WRITE_ACCESS(h, b);
    if (!err && dirty)
        err = E4_JNL_DIRTY_METADATA(h, inode, b);
    return err;
}

bool passes_size(inode_record* inode, s64 pos, u32 len) { return pos + len > inode_size_read(inode); }

// Blocks a failed or short write instantiated past the size go again; the truncation takes
// the inode off the orphan list, or it is taken off here when it still has links.
void failed_write_truncate(inode_record* inode) {
    mapping_truncate_from(&inode->data, inode_size_read(inode));
    e4_size_truncate(inode);
    if (inode->link_count)
        e4_orphan_list_remove(nullptr, inode);
}

}  // namespace

bool e4_unwritten_first(inode_record* inode) {
    e4_fs_info* fs = e4_sb(inode->sb);
    return (fs->mount_options & e4_opt_dioread_nolock) && mode_is_regular(inode->mode) &&
           e4_has_extents(e4_i(inode)) && e4_inode_journal_mode(inode) != e4_opt_data_journal;
}

namespace {
// The mapping of a write that may allocate: in unwritten-first mode new blocks stay unwritten
// until the page's write converts them at completion (the page's first buffer then carries
// the uninitialised state that write-out looks for).
get_block_fn write_map_cb(inode_record* inode) {
    return e4_unwritten_first(inode) ? e4_block_map_cb_unwritten : e4_block_map_cb;
}

int e4_write_prepare(open_file*, file_mapping_record* m, s64 pos, u32 len, u32 flags, page_record** out, void**) {
    inode_record* inode = m->owner;
    tracepoint_fire(tracepoint_e4_ev_write_begin, static_cast<const inode_record*>(inode), pos, len, flags);
    s32 credits = e4_page_credits(inode) + 1;  // one more for the orphan list should it fail
    u32 from = u32(pos % page_size);
    *out = nullptr;
    if (int err = e4_inode_track_attach(inode))
        return err;
    int retries = 0;
    for (;;) {
        journal2_handle* h = e4_handle_start_inode(inode, credits);
        if (is_err(h))
            return int(ptr_err(h));
        page_record* page = page_cache_grab_for_write(m, u32(pos >> page_shift), flags);
        if (!page) {
            E4_HANDLE_STOP(h);
            return -enomem;
        }
        int err = block_write_prepare(page, pos, len, write_map_cb(inode));
        if (!err && journals_data(inode))
            err = page_buffers_walk(page, from, from + len, nullptr,
                                    [&](block_buffer* b) { return buffer_journal_write_access(h, inode, b); });
        if (!err) {
            *out = page;
            return 0;
        }
        page_unlock_and_wake(page);
        page_ref_drop(page);
        bool past = passes_size(inode, pos, len);
        if (past && e4_truncate_allowed(inode))
            e4_orphan_list_insert(h, inode);
        E4_HANDLE_STOP(h);
        if (past)
            failed_write_truncate(inode);
        if (err == -enospc && e4_retry_alloc_check(inode->sb, &retries))
            continue;
        return err;
    }
}

// Commits the copied range, raises the sizes, releases the page, then marks the inode dirty
// (outside the page lock) when a size changed. Bytes accepted.
u32 write_finish_common(journal2_handle* h, file_mapping_record* m, s64 pos, u32 len, u32 copied, page_record* page) {
    inode_record* inode = m->owner;
    e4_inode_mem* ei = e4_i(inode);
    copied = block_write_finish(m, pos, len, copied, page);
    bool changed = false;
    s64 end = pos + copied;
    if (end > inode_size_read(inode)) {
        inode_size_write(inode, end);
        changed = true;
    }
    if (end > ei->disk_size) {
        rw_sem_write(&ei->data_sem);
        if (end > ei->disk_size)
            ei->disk_size = end;
        rw_sem_release_write(&ei->data_sem);
        changed = true;
    }
    page_unlock_and_wake(page);
    page_ref_drop(page);
    if (changed)
        e4_inode_mark_dirty(h, inode);
    return copied;
}

// The end of the ordered and write-back writes: orphan for a short write past the size,
// stop, trim what the write instantiated beyond the size.
int write_end_tail(inode_record* inode, journal2_handle* h, s64 pos, u32 len, int result) {
    bool past = passes_size(inode, pos, len);
    if (past && e4_truncate_allowed(inode))
        e4_orphan_list_insert(h, inode);
    int e = E4_HANDLE_STOP(h);
    if (result >= 0 && e)
        result = e;
    if (past)
        failed_write_truncate(inode);
    return result;
}

int write_finish(file_mapping_record* m, s64 pos, u32 len, u32 copied, page_record* page, bool ordered) {
    inode_record* inode = m->owner;
    journal2_handle* h = e4_current_handle();
    int err = 0;
    e4_inode_mem* ei = e4_i(inode);
    if (ordered && e4_handle_valid(h) && ei->jinode)
        err = journal2_inode_attach_to_transaction(h, ei->jinode);
    int result;
    if (!err) {
        result = int(write_finish_common(h, m, pos, len, copied, page));
    } else {
        page_unlock_and_wake(page);
        page_ref_drop(page);
        result = err;
    }
    return write_end_tail(inode, h, pos, len, result);
}

int e4_ordered_write_finish(open_file*, file_mapping_record* m, s64 pos, u32 len, u32 copied, page_record* page, void*) {
    tracepoint_fire(tracepoint_e4_ev_ordered_write_end, static_cast<const inode_record*>(m->owner), pos, len, copied);
    return write_finish(m, pos, len, copied, page, true);
}

int e4_writeback_write_finish(open_file*, file_mapping_record* m, s64 pos, u32 len, u32 copied, page_record* page,
                              void*) {
    tracepoint_fire(tracepoint_e4_ev_writeback_write_end, static_cast<const inode_record*>(m->owner), pos, len, copied);
    return write_finish(m, pos, len, copied, page, false);
}

int e4_journalled_write_finish(open_file*, file_mapping_record* m, s64 pos, u32 len, u32 copied, page_record* page,
                               void*) {
    inode_record* inode = m->owner;
    tracepoint_fire(tracepoint_e4_ev_journalled_write_end, static_cast<const inode_record*>(inode), pos, len, copied);
    e4_inode_mem* ei = e4_i(inode);
    journal2_handle* h = e4_current_handle();
    KERN_ASSERT(h);
    u32 from = u32(pos % page_size);
    if (copied < len) {
        if (!page_flag_test(page, pg_uptodate))
            copied = 0;
        page_new_buffers_zero(page, from + copied, from + len);
    }
    bool partial = false;
    int err = page_buffers_walk(page, from, from + len, &partial, [&](block_buffer* b) {
        if (!bb_test(b, bb_mapped) || bb_test(b, bb_journal_freed))
            return 0;
        bb_set(b, bb_up_to_date);
        return E4_JNL_DIRTY_METADATA(h, inode, b);
    });
    if (!partial)
        page_flag_set(page, pg_uptodate);
    bool changed = false;
    if (pos + copied > inode_size_read(inode)) {
        inode_size_write(inode, pos + copied);
        changed = true;
    }
    e4_state_set(ei, e4_state_jdata);
    ei->datasync_tid = e4_env_handle_tid(h, ei->datasync_tid);
    if (inode_size_read(inode) > ei->disk_size) {
        rw_sem_write(&ei->data_sem);
        ei->disk_size = inode_size_read(inode);
        rw_sem_release_write(&ei->data_sem);
        changed = true;
    }
    page_unlock_and_wake(page);
    page_ref_drop(page);
    if (changed) {
        int e = e4_inode_mark_dirty(h, inode);
        if (!err)
            err = e;
    }
    return write_end_tail(inode, h, pos, len, err ? err : int(copied));
}

// A write-out this path cannot do: the page stays dirty for a later write.
int page_write_refused(page_record* page, writeout_request* wbc) {
    page_dirty_again_for_writeback(wbc, page);
    page_unlock_and_wake(page);
    return 0;
}

// Logs a locked, checked page of a journalled-data file: the page is unlocked before the
// handle starts, its buffers held meanwhile.
int journalled_page_write(page_record* page, u32 len) {
    inode_record* inode = page_mapping(page)->owner;
    e4_inode_mem* ei = e4_i(inode);
    page_flag_clear(page, pg_checked);
    KERN_ASSERT(page_has_buffers(page));
    // The log takes whole blocks: what a mapping stored past the size must not reach it.
    if (len < page_size)
        memset(static_cast<char*>(page_address(page)) + len, 0, page_size - len);
    block_buffer* held[page_size / 512];
    u32 n = 0;
    page_buffers_walk(page, 0, len, nullptr, [&](block_buffer* b) {
        buffer_hold(b);
        held[n++] = b;
        return 0;
    });
    page_dirty_clear_before_io(page);
    page_unlock_and_wake(page);
    journal2_handle* h = e4_handle_start_inode(inode, e4_page_credits(inode));
    int err = 0;
    if (is_err(h)) {
        err = int(ptr_err(h));
    } else {
        KERN_ASSERT(e4_handle_valid(h));
        for (u32 i = 0; i < n; ++i) {
            int e = buffer_journal_write_access(h, inode, held[i]);
            if (!e && bb_test(held[i], bb_mapped) && !bb_test(held[i], bb_journal_freed))
                e = E4_JNL_DIRTY_METADATA(h, inode, held[i]);
            if (!err)
                err = e;
        }
        ei->datasync_tid = e4_env_handle_tid(h, ei->datasync_tid);
        int e = E4_HANDLE_STOP(h);
        if (!err)
            err = e;
    }
    for (u32 i = 0; i < n; ++i)
        buffer_release(held[i]);
    e4_state_set(ei, e4_state_jdata);
    return err;
}

int e4_page_write_out(page_record* page, writeout_request* wbc) {
    inode_record* inode = page_mapping(page)->owner;
    tracepoint_fire(tracepoint_e4_ev_page_write_out, static_cast<const inode_record*>(inode), page->index);
    s64 size = inode_size_read(inode);
    u64 last = u64(size) >> page_shift;
    u32 len = page->index < last ? page_size : page->index == last ? u32(size % page_size) : 0;
    if (len == 0)  // wholly past the end: the generic path drops it
        return block_page_write_full(page, e4_block_map_cb_noalloc, wbc);
    bool created = false;
    if (!page_has_buffers(page)) {
        if (block_write_prepare(page, s64(page->index) << page_shift, len, e4_block_map_cb_noalloc))
            return page_write_refused(page, wbc);
        created = true;
    }
    // Space not yet placed (or not yet written) is allocated by a write, never here.
    if (page_buffers_walk(page, 0, len, nullptr, [](block_buffer* b) {
            return (bb_test(b, bb_delayed) || bb_test(b, bb_unwritten)) && bb_test(b, bb_dirty) ? 1 : 0;
        }))
        return page_write_refused(page, wbc);
    if (created)
        block_commit_range(page, 0, len);
    if (page_flag_test(page, pg_checked) && journals_data(inode)) {
        if (e4_current_handle())
            return page_write_refused(page, wbc);
        return journalled_page_write(page, len);
    }
    // Over unwritten extents the blocks become file data only once the write is on the disk.
    block_buffer* first = page_first_buffer(page);
    if (bb_test(first, e4_bb_uninit) && bb_test(first, bb_dirty) && bb_test(first, bb_mapped)) {
        e4_buffer_io_end_setup(first, inode);
        return block_page_write_full_with_done(page, e4_block_map_cb_noalloc, wbc, e4_buffer_write_done);
    }
    return block_page_write_full(page, e4_block_map_cb_noalloc, wbc);
}

int e4_page_read(void*, page_record* page) {
    tracepoint_fire(tracepoint_e4_ev_page_read, static_cast<const inode_record*>(page_mapping(page)->owner), page->index);
    return block_page_read_full(page, e4_block_map_cb);
}
int e4_pages_read(open_file*, file_mapping_record* m, list_node* pages, u32 count) {
    return multipage_read_pages(m, pages, count, e4_block_map_cb);
}

int e4_page_mark_checked_dirty(page_record* page) {
    page_flag_set(page, pg_checked);
    // Not page_mark_dirty: that calls this very operation again.
    return page_mark_dirty_page_only(page);
}

u64 e4_block_query(file_mapping_record* m, u64 block) {
    inode_record* inode = m->owner;
    e4_fs_info* fs = e4_sb(inode->sb);
    e4_inode_mem* ei = e4_i(inode);
    if (fs->journal && e4_state_test(ei, e4_state_jdata)) {
        // Its blocks may be only in the log yet: bring them home first.
        e4_state_clear(ei, e4_state_jdata);
        journal2_updates_block(fs->journal);
        int err = journal2_flush(fs->journal);
        journal2_updates_unblock(fs->journal);
        if (err)
            return 0;
    }
    return block_map_lookup(m, block, e4_block_map_cb);
}

void e4_page_invalidate(page_record* page, u32 offset) {
    tracepoint_fire(tracepoint_e4_ev_page_invalidate, static_cast<const page_record*>(page), offset);
    e4_fs_info* fs = e4_sb(page_mapping(page)->owner->sb);
    if (page_has_buffers(page))
        page_buffers_walk(page, offset, page_size, nullptr, [](block_buffer* b) {
            // A record waiting for a write that will not come now.
            if (bb_test_clear(b, e4_bb_uninit) && b->completion == e4_buffer_write_done && b->private_data) {
                e4_io_end_free(static_cast<e4_io_end*>(b->private_data));
                b->private_data = nullptr;
                b->completion = nullptr;
            }
            return 0;
        });
    if (offset == 0)
        page_flag_clear(page, pg_checked);
    if (fs->journal)
        journal2_page_invalidate(fs->journal, page, offset);
    else
        page_buffers_invalidate(page, offset);
}

int e4_page_release(page_record* page, allocation_flags flags) {
    tracepoint_fire(tracepoint_e4_ev_page_release, static_cast<const inode_record*>(page_mapping(page)->owner), page->index);
    e4_fs_info* fs = e4_sb(page_mapping(page)->owner->sb);
    if (page_flag_test(page, pg_checked))
        log_printf(KERN_WARNING "ext4: releasing a page dirtied through a mapping\n");
    if (!page_has_buffers(page))
        return 0;
    return fs->journal ? journal2_page_buffers_release(fs->journal, page, flags) : page_buffers_try_free(page);
}

u32 fault_result(int err) {
    switch (err) {
    case 0:
        return fault_locked;
    case -efault:
        return fault_no_page;
    case -enomem:
        return fault_oom;
    case -eagain:
        return fault_retry;
    default:
        return fault_bus_error;
    }
}

}  // namespace

u32 e4_inode_journal_mode(inode_record* inode) {
    e4_fs_info* fs = e4_sb(inode->sb);
    if (!fs->journal)
        return e4_opt_data_writeback;
    if ((e4_i(inode)->flags & ext_iflag_journal_data) || e4_data_mode(fs) == e4_opt_data_journal)
        return e4_opt_data_journal;
    if (e4_data_mode(fs) == e4_opt_data_writeback)
        return e4_opt_data_writeback;
    return e4_opt_data_ordered;
}

int e4_inode_track_attach(inode_record* inode) {
    e4_fs_info* fs = e4_sb(inode->sb);
    e4_inode_mem* ei = e4_i(inode);
    if (!fs->journal || __atomic_load_n(&ei->jinode, __ATOMIC_ACQUIRE))
        return 0;
    // Allocated without locks held; a racing opener may have bound one meanwhile.
    auto* t = static_cast<journal2_inode_track*>(sized_alloc(sizeof(journal2_inode_track), alloc_kernel | alloc_zero));
    spinlock_acquire(&inode->lock);
    bool mine = t && !ei->jinode;
    if (mine) {
        journal2_inode_track_init(t, inode);
        __atomic_store_n(&ei->jinode, t, __ATOMIC_RELEASE);
    }
    bool have = ei->jinode != nullptr;
    spinlock_release(&inode->lock);
    if (t && !mine)
        object_free(t);
    return have ? 0 : -enomem;
}

void e4_inode_track_drop(inode_record* inode) {
    e4_inode_mem* ei = e4_i(inode);
    journal2_inode_track* t = ei->jinode;
    if (!t)
        return;
    journal2_inode_track_release(e4_sb(inode->sb)->journal, t);
    ei->jinode = nullptr;
    object_free(t);
}

int e4_page_range_zero(journal2_handle* h, file_mapping_record* m, s64 from, s64 length, u32 flags) {
    inode_record* inode = m->owner;
    u32 bs = inode->sb->block_size;
    page_record* page = page_cache_lookup_or_add(m, u32(from >> page_shift), mapping_alloc_flags(m));
    if (!page)
        return -enomem;
    u32 offset = u32(from & (page_size - 1));
    u32 room = page_size - offset;
    u32 len = length < 0 || length > s64(room) ? room : u32(length);
    if (!page_has_buffers(page))
        page_buffers_create(page, bs, 0);
    bool journalled = journals_data(inode);
    int err = 0;
    page_buffers_walk(page, offset, offset + len, nullptr, [&](block_buffer* b) {
        u32 start = u32(buffer_page_offset(b));
        u32 a = offset > start ? offset : start;
        u32 z = offset + len < start + bs ? offset + len : start + bs;
        err = 0;
        if ((flags & e4_zero_unmapped_only) && bb_test(b, bb_mapped))
            return 0;
        char* bytes = static_cast<char*>(page_address(page));
        if (a == start && z == start + bs) {
            // A whole block: the buffer forgets it (its caller frees the block).
            for (block_buffer_bit bit : {bb_dirty, bb_mapped, bb_submitted, bb_fresh, bb_delayed, bb_unwritten,
                                         bb_up_to_date})
                bb_clear(b, bit);
            b->device = nullptr;
            memset(bytes + a, 0, z - a);
            return 0;
        }
        if (!bb_test(b, bb_mapped)) {
            u64 block = (u64(page->index) << page_shift) / bs + start / bs;
            err = e4_block_map_cb(inode, block, b, 0);
            if (err || !bb_test(b, bb_mapped))
                return 0;  // a hole reads as zeroes already
        }
        if (page_flag_test(page, pg_uptodate))
            bb_set(b, bb_up_to_date);
        if (!bb_test(b, bb_up_to_date)) {
            buffer_lock(b);
            if (buffer_read_submit_wait(b)) {
                err = -eio;
                return 0;
            }
        }
        if (journalled && (err = E4_JNL_WRITE_ACCESS(h, b)))
            return 0;
        memset(bytes + a, 0, z - a);
        if (journalled)
            err = E4_JNL_DIRTY_METADATA(h, inode, b);
        else
            buffer_mark_dirty(b);
        return 0;
    });
    page_unlock_and_wake(page);
    page_ref_drop(page);
    return err;
}

u32 e4_fault_write(region_record* region, fault_request* fault) {
    page_record* page = fault->page;
    file_mapping_record* m = region->file->mapping;
    inode_record* inode = m->owner;
    sb_wait_unfrozen(inode->sb);
    page_lock(page);
    s64 size = inode_size_read(inode);
    if (page_mapping(page) != m || (s64(page->index) << page_shift) > size) {
        // Truncated meanwhile: the caller takes the answer with the page unlocked.
        page_unlock_and_wake(page);
        return fault_no_page;
    }
    u32 len = page->index == u64(size) >> page_shift ? u32(size % page_size) : page_size;
    if (page_has_buffers(page) &&
        !page_buffers_walk(page, 0, len, nullptr, [](block_buffer* b) { return bb_test(b, bb_mapped) ? 0 : 1; })) {
        // Already placed: nothing to allocate, only a write-back in flight to wait for.
        page_bit_clear_wait(page, pg_writeback);
        return fault_locked;
    }
    page_unlock_and_wake(page);
    int retries = 0;
    bool journalled = journals_data(inode);
    for (;;) {
        journal2_handle* h = e4_handle_start_inode(inode, e4_page_credits(inode));
        if (is_err(h))
            return fault_bus_error;
        int err = block_page_make_writable(region, fault, write_map_cb(inode));
        if (!err && journalled) {
            err = page_buffers_walk(page, 0, page_size, nullptr,
                                    [&](block_buffer* b) { return buffer_journal_write_access(h, inode, b); });
            if (err) {
                page_unlock_and_wake(page);
                E4_HANDLE_STOP(h);
                return fault_bus_error;
            }
            e4_state_set(e4_i(inode), e4_state_jdata);
        }
        E4_HANDLE_STOP(h);
        if (err == -enospc && e4_retry_alloc_check(inode->sb, &retries))
            continue;
        return fault_result(err);
    }
}

const file_mapping_operation_table e4_ordered_ops = {
    .write_page = e4_page_write_out,
    .read_page = e4_page_read,
    .set_page_dirty = page_buffers_mark_dirty,
    .read_pages = e4_pages_read,
    .write_begin = e4_write_prepare,
    .write_end = e4_ordered_write_finish,
    .block_map = e4_block_query,
    .invalidate_page = e4_page_invalidate,
    .release_private = e4_page_release,
    .direct_io = e4_direct_transfer,
};

const file_mapping_operation_table e4_writeback_ops = {
    .write_page = e4_page_write_out,
    .read_page = e4_page_read,
    .set_page_dirty = page_buffers_mark_dirty,
    .read_pages = e4_pages_read,
    .write_begin = e4_write_prepare,
    .write_end = e4_writeback_write_finish,
    .block_map = e4_block_query,
    .invalidate_page = e4_page_invalidate,
    .release_private = e4_page_release,
    .direct_io = e4_direct_transfer,
};

const file_mapping_operation_table e4_journalled_ops = {
    .write_page = e4_page_write_out,
    .read_page = e4_page_read,
    .set_page_dirty = e4_page_mark_checked_dirty,
    .read_pages = e4_pages_read,
    .write_begin = e4_write_prepare,
    .write_end = e4_journalled_write_finish,
    .block_map = e4_block_query,
    .invalidate_page = e4_page_invalidate,
    .release_private = e4_page_release,
    .direct_io = e4_direct_transfer,
};

// Delayed allocation: writes reserve, write-back allocates runs; the rest as in ordered mode.
const file_mapping_operation_table e4_delalloc_ops = [] {
    file_mapping_operation_table t = e4_ordered_ops;
    t.write_pages = e4_delalloc_pages_write_out;
    t.write_begin = e4_delalloc_write_prepare;
    t.write_end = e4_delalloc_write_finish;
    t.invalidate_page = e4_delalloc_page_invalidate;
    return t;
}();
void e4_data_ops_choose(inode_record* inode) {
    if (e4_delalloc_inode(inode)) {
        inode->data.ops = &e4_delalloc_ops;
        return;
    }
    switch (e4_inode_journal_mode(inode)) {
    case e4_opt_data_journal:
        inode->data.ops = &e4_journalled_ops;
        break;
    case e4_opt_data_writeback:
        inode->data.ops = &e4_writeback_ops;
        break;
    case e4_opt_data_ordered:
        inode->data.ops = &e4_ordered_ops;
        break;
    default:
        KERN_ASSERT(!"journal mode");
    }
}

}  // namespace kern
