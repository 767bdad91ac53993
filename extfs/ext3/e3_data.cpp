// ext3 file data in its three modes, and the operation tables of ext3 inodes.
//
//   ordered     data written home before the transaction that maps it commits (its buffers
//               are filed with the transaction)
//   write-back  data written whenever the page cache writes it; only metadata is journalled
//   journalled  data logged like metadata, then written home
//
// A write's handle is started after its page is locked (as a page write-out does), so that
// handles and page locks are always taken in one order.
#include "extfs/ext3/e3_acl.h"
#include "extfs/ext3/e3_trace.h"
#include "extfs/ext3/e3_xattr.h"
#include "vfs/objects/xattr_generic.h"
#include "base/assertion.h"
#include "base/lib/string.h"
#include "base/block/block_layer.h"
#include "base/journal/journal1.h"
#include "base/log.h"
#include "extfs/ext3/e3_inode.h"
#include "extfs/ext3/e3_dir.h"
#include "extfs/ext3/e3_namei.h"
#include "extfs/journal/journal1_access.h"
#include "memory/cache/file_io.h"
#include "memory/cache/filemap_fault.h"
#include "memory/cache/truncate.h"
#include "memory/pages/page_record.h"
#include "vfs/block/async_request.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_page_io.h"
#include "vfs/block/direct_io.h"
#include "vfs/files/open_file.h"
#include "vfs/block/mpage.h"
#include "vfs/files/read_write.h"
#include "vfs/names/attr_change.h"
#include "vfs/names/name_ops.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/direntry.h"
#include "vfs/pipes/ioctl.h"

namespace kern {

namespace {

constexpr page_flag_bit pg_checked = pg_owner_private;  // dirtied through a mapping: log it whole

// Calls fn on each buffer of the page overlapping [from, to); whether a buffer outside the
// range is not up to date goes to *partial. Stops at the first non-zero result.
template <typename F>
int page_buffers_walk(page_record* page, u32 from, u32 to, bool* partial, F fn) {
    block_buffer* head = page_first_buffer(page);
    block_buffer* b = head;
    u32 start = 0;
    int err = 0;
    do {
        u32 end = start + b->size;
        block_buffer* next = b->next_in_page;
        if (end <= from || start >= to) {
            if (partial && !bb_test(b, bb_up_to_date))
                *partial = true;
        } else if (!err) {
            err = fn(b);
        }
        start = end;
        b = next;
    } while (b != head);
    return err;
}

// Files an ordered-data buffer with the running transaction.
int data_buffer_file(journal1_handle* h, block_buffer* b) {
    int err = journal1_data_mark(h, b);
    if (err)
        e3_handle_abort_report("e3_data_buffer_file", "journal1_data_mark", h, err);
    return err;
}

void disk_size_raise(journal1_handle* h, inode_record* inode, s64 to) {
    e3_inode_mem* ei = e3_i(inode);
    // Inside a write running over blocks it mapped ahead, the size goes to disk once, with its
    // last whole page (one copy of the inode, not one a page); a write that stops short has its
    // run given back by a truncation, which sets the disk size itself.
    if (e3_ahead_pending(ei))
        return;
    if (to > ei->disk_size) {
        ei->disk_size = to;
        e3_state_clear(ei, e3_state_copy_pending);  // the copy below carries it
        e3_inode_mark_dirty(h, inode);
    }
}

// A write's handle opens: the inode's dirtying inside it (its block count, say) waits for the
// end, so that a page costs one copy of the inode, not one per change.
void write_handle_enter(inode_record* inode, journal1_handle* h) {
    __atomic_store_n(&e3_i(inode)->write_handle, h, __ATOMIC_RELAXED);
}

// Before the write's handle stops: the noted copy is made, inside it.
void write_handle_leave(inode_record* inode, journal1_handle* h) {
    e3_inode_mem* ei = e3_i(inode);
    journal1_handle* expected = h;
    __atomic_compare_exchange_n(&ei->write_handle, &expected, nullptr, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    if (e3_state_test_clear(ei, e3_state_copy_pending))
        e3_inode_mark_dirty(h, inode);
}

bool passes_size(inode_record* inode, s64 pos, u32 len) { return pos + len > inode_size_read(inode); }

int e3_write_prepare(open_file*, file_mapping_record* m, s64 pos, u32 len, u32 flags, page_record** out, void**) {
    inode_record* inode = m->owner;
    tracepoint_fire(tracepoint_e3_ev_write_begin, static_cast<const inode_record*>(inode), pos, len, flags);
    e3_inode_mem* ei = e3_i(inode);
    u32 from = u32(pos % page_size);
    u32 page_block = u32(pos >> page_shift) << (page_shift - inode->block_bits);
    // Blocks mapped ahead by an earlier write that stopped short, and not where this one starts.
    if (e3_ahead_pending(ei) && ei->ahead_first != page_block)
        e3_ahead_drop(inode);
    // A whole page with whole pages after it in this write: their blocks, when new, are mapped
    // with this page's, and each of those pages is then begun whole, in order.
    u32 ahead = from == 0 && len == page_size ? write_begin_pages_ahead(flags) : 0;
    ei->write_end_block = ahead ? page_block + ((ahead + 1) << (page_shift - inode->block_bits)) : 0;
    s32 credits = e3_page_credits(inode) + 1;
    // Room for the orphan-list entry of blocks mapped ahead, and for its removal.
    if (ahead || e3_state_test(ei, e3_state_ahead_orphan))
        credits += 4;
    int retries = 0;
    for (;;) {
        page_record* page = page_cache_grab_for_write(m, u32(pos >> page_shift), flags);
        if (!page)
            return -enomem;
        journal1_handle* h = e3_handle_start(inode->sb, credits);
        if (is_err(h)) {
            page_unlock_and_wake(page);
            page_ref_drop(page);
            return int(ptr_err(h));
        }
        write_handle_enter(inode, h);
        int err = block_write_prepare(page, pos, len, e3_block_map_cb);
        if (!err && e3_inode_journals_data(inode)) {
            err = page_buffers_walk(page, from, from + len, nullptr, [&](block_buffer* b) {
                if (!bb_test(b, bb_mapped) || bb_test(b, bb_journal_freed))
                    return 0;
                // A buffer the preparation dirtied is journal-dirty once it has access.
                bool dirty = bb_test_clear(b, bb_dirty);
                int e = e3_jnl_write_access("e3_write_prepare", h, b);
                if (!e && dirty)
                    e = e3_jnl_dirty_metadata("e3_write_prepare", h, b);
                return e;
            });
        }
        if (!err) {
            *out = page;
            return 0;
        }
        if (passes_size(inode, pos, len) && e3_truncate_allowed(inode))
            e3_orphan_list_insert(h, inode);
        write_handle_leave(inode, h);
        e3_handle_stop("e3_write_prepare", h);
        page_unlock_and_wake(page);
        page_ref_drop(page);
        if (passes_size(inode, pos, len))
            e3_write_failed_truncate(inode);
        if (err == -enospc && e3_retry_alloc_check(inode->sb, &retries))
            continue;
        *out = nullptr;
        return err;
    }
}

// The common end of the three: orphan for a short write past the size, stop, release, trim.
int write_end_common(inode_record* inode, journal1_handle* h, s64 pos, u32 len, u32 copied, page_record* page, int err) {
    e3_inode_mem* ei = e3_i(inode);
    ei->write_end_block = 0;
    if (passes_size(inode, pos, len) && e3_truncate_allowed(inode)) {
        e3_orphan_list_insert(h, inode);
    } else if (!err && !e3_ahead_pending(ei) && e3_state_test_clear(ei, e3_state_ahead_orphan)) {
        // The blocks mapped ahead are all written and inside the disk size raised in this
        // handle: they no longer need the list.
        if (inode->link_count)
            e3_orphan_list_remove(h, inode);
    }
    write_handle_leave(inode, h);
    int e = e3_handle_stop("e3_write_finish", h);
    if (!err)
        err = e;
    page_unlock_and_wake(page);
    page_ref_drop(page);
    if (passes_size(inode, pos, len))
        e3_write_failed_truncate(inode);
    return err ? err : int(copied);
}

int e3_ordered_write_finish(open_file*, file_mapping_record* m, s64 pos, u32 len, u32 copied, page_record* page, void*) {
    inode_record* inode = m->owner;
    tracepoint_fire(tracepoint_e3_ev_ordered_write_end, static_cast<const inode_record*>(inode), pos, len, copied);
    journal1_handle* h = e3_current_handle();
    u32 from = u32(pos % page_size);
    copied = block_write_finish(m, pos, len, copied, page);
    int err = page_buffers_walk(page, from, from + copied, nullptr, [&](block_buffer* b) {
        return bb_test(b, bb_mapped) && bb_test(b, bb_up_to_date) ? data_buffer_file(h, b) : 0;
    });
    if (!err) {
        if (pos + copied > inode_size_read(inode))
            inode_size_write(inode, pos + copied);
        disk_size_raise(h, inode, pos + copied);
    }
    return write_end_common(inode, h, pos, len, copied, page, err);
}

int e3_writeback_write_finish(open_file*, file_mapping_record* m, s64 pos, u32 len, u32 copied, page_record* page, void*) {
    inode_record* inode = m->owner;
    tracepoint_fire(tracepoint_e3_ev_writeback_write_end, static_cast<const inode_record*>(inode), pos, len, copied);
    journal1_handle* h = e3_current_handle();
    copied = block_write_finish(m, pos, len, copied, page);
    if (pos + copied > inode_size_read(inode))
        inode_size_write(inode, pos + copied);
    disk_size_raise(h, inode, pos + copied);
    return write_end_common(inode, h, pos, len, copied, page, 0);
}

int e3_journalled_write_finish(open_file*, file_mapping_record* m, s64 pos, u32 len, u32 copied, page_record* page,
                               void*) {
    inode_record* inode = m->owner;
    tracepoint_fire(tracepoint_e3_ev_journalled_write_end, static_cast<const inode_record*>(inode), pos, len, copied);
    e3_inode_mem* ei = e3_i(inode);
    journal1_handle* h = e3_current_handle();
    u32 from = u32(pos % page_size);
    if (copied < len) {
        if (!page_flag_test(page, pg_uptodate))
            copied = 0;
        page_new_buffers_zero(page, from + copied, from + len);
    }
    bool partial = false;
    int err = page_buffers_walk(page, from, from + copied, &partial, [&](block_buffer* b) {
        if (!bb_test(b, bb_mapped) || bb_test(b, bb_journal_freed))
            return 0;
        bb_set(b, bb_up_to_date);
        return e3_jnl_dirty_metadata("e3_journalled_write_finish", h, b);
    });
    if (!partial)
        page_flag_set(page, pg_uptodate);
    if (pos + copied > inode_size_read(inode))
        inode_size_write(inode, pos + copied);
    e3_state_set(ei, e3_state_jdata);
    if (h->transaction)
        ei->datasync_tid = h->transaction->tid;
    if (inode_size_read(inode) > ei->disk_size)
        disk_size_raise(h, inode, inode_size_read(inode));
    return write_end_common(inode, h, pos, len, copied, page, err);
}

// A write-out the task cannot do now: the page stays dirty.
int page_write_refused(page_record* page, writeout_request* wbc, int err) {
    page_dirty_again_for_writeback(wbc, page);
    page_unlock_and_wake(page);
    return err;
}

bool page_fully_mapped(page_record* page) {
    if (!page_has_buffers(page))
        return false;
    block_buffer* head = page_first_buffer(page);
    block_buffer* b = head;
    do {
        if (!bb_test(b, bb_mapped))
            return false;
        b = b->next_in_page;
    } while (b != head);
    return true;
}

int e3_ordered_page_write_out(page_record* page, writeout_request* wbc) {
    tracepoint_fire(tracepoint_e3_ev_ordered_page_write, static_cast<const page_record*>(page));
    inode_record* inode = page_mapping(page)->owner;
    if (e3_current_handle())
        return page_write_refused(page, wbc, 0);
    if (page_fully_mapped(page))
        return block_page_write_full(page, e3_block_map_cb, wbc);
    journal1_handle* h = e3_handle_start(inode->sb, e3_page_credits(inode));
    if (is_err(h))
        return page_write_refused(page, wbc, int(ptr_err(h)));
    if (!page_has_buffers(page))
        page_buffers_create(page, inode->sb->block_size, (1u << bb_dirty) | (1u << bb_up_to_date));
    // The page may go once it is written: hold its buffers for the filing.
    block_buffer* held[page_size / 512];
    u32 n = 0;
    block_buffer* head = page_first_buffer(page);
    block_buffer* b = head;
    do {
        buffer_hold(b);
        held[n++] = b;
        b = b->next_in_page;
    } while (b != head);
    int err = block_page_write_full(page, e3_block_map_cb, wbc);
    for (u32 i = 0; i < n; ++i) {
        if (!err && bb_test(held[i], bb_mapped) && bb_test(held[i], bb_up_to_date))
            err = data_buffer_file(h, held[i]);
        buffer_release(held[i]);
    }
    int e = e3_handle_stop("e3_ordered_page_write_out", h);
    return err ? err : e;
}

// Pages of an ordered write-out kept locked until they go out together: dirty pages wholly
// inside the file with every buffer mapped, which the page write would send at once without
// a handle and without mapping.
struct ordered_run {
    static constexpr u32 capacity = 32;
    writeout_request* wbc;
    u32 count;
    page_record* pages[capacity];
};

void ordered_run_send(void* data) {
    auto* run = static_cast<ordered_run*>(data);
    if (!run->count)
        return;
    block_pages_write_mapped(run->pages, run->count, run->wbc);
    for (u32 i = 0; i < run->count; ++i)
        page_ref_drop(run->pages[i]);
    run->count = 0;
}

bool page_goes_in_run(page_record* page, inode_record* inode) {
    if (page->index >= u64(inode_size_read(inode)) >> page_shift || !page_has_buffers(page))
        return false;
    block_buffer* head = page_first_buffer(page);
    block_buffer* b = head;
    do {
        if (!bb_test(b, bb_mapped) || bb_test(b, bb_delayed))
            return false;
        b = b->next_in_page;
    } while (b != head);
    return true;
}

int ordered_run_take(page_record* page, writeout_request* wbc, void* data) {
    auto* run = static_cast<ordered_run*>(data);
    file_mapping_record* m = page_mapping(page);
    if (page_goes_in_run(page, m->owner)) {
        if (run->count == ordered_run::capacity)
            ordered_run_send(run);
        page_ref_get(page);
        run->pages[run->count++] = page;
        return 0;
    }
    // Pages before it go first, so the device still sees the file in order.
    ordered_run_send(run);
    if (!page_dirty_clear_before_io(page)) {
        page_unlock_and_wake(page);
        return 0;
    }
    int err = e3_ordered_page_write_out(page, wbc);
    if (err < 0)
        mapping_set_error(m, err);
    return err;
}

// Ordered write-out: the page-by-page walk, with the pages written without a handle sent a run
// at a time (their write-back begun together, their buffers joined in the plug).
int e3_ordered_pages_write_out(file_mapping_record* m, writeout_request* wbc) {
    // A task inside a handle writes nothing: each page write refuses and re-dirties its page.
    if (e3_current_handle())
        return mapping_writepages_generic(m, wbc);
    ordered_run run;
    run.wbc = wbc;
    run.count = 0;
    io_plug plug;
    io_plug_start(&plug);
    int r = mapping_write_dirty_pages_holding(m, wbc, ordered_run_take, ordered_run_send, &run);
    ordered_run_send(&run);
    io_plug_finish(&plug);
    return r;
}

int e3_writeback_page_write_out(page_record* page, writeout_request* wbc) {
    tracepoint_fire(tracepoint_e3_ev_writeback_page_write, static_cast<const page_record*>(page));
    inode_record* inode = page_mapping(page)->owner;
    if (e3_current_handle())
        return page_write_refused(page, wbc, 0);
    if (page_fully_mapped(page))
        return block_page_write_full(page, e3_block_map_cb, wbc);
    journal1_handle* h = e3_handle_start(inode->sb, e3_page_credits(inode));
    if (is_err(h))
        return page_write_refused(page, wbc, int(ptr_err(h)));
    int err = block_page_write_full(page, e3_block_map_cb, wbc);
    int e = e3_handle_stop("e3_writeback_page_write_out", h);
    return err ? err : e;
}

int e3_journalled_page_write_out(page_record* page, writeout_request* wbc) {
    tracepoint_fire(tracepoint_e3_ev_journalled_page_write, static_cast<const page_record*>(page));
    inode_record* inode = page_mapping(page)->owner;
    e3_inode_mem* ei = e3_i(inode);
    if (e3_current_handle())
        return page_write_refused(page, wbc, 0);
    journal1_handle* h = e3_handle_start(inode->sb, e3_page_credits(inode));
    if (is_err(h))
        return page_write_refused(page, wbc, int(ptr_err(h)));
    int err = 0;
    s64 size = inode_size_read(inode);
    u64 last = u64(size) >> page_shift;
    u32 len = page->index < last ? page_size : page->index == last ? u32(size % page_size) : 0;
    if (len && (!page_has_buffers(page) || page_flag_test(page, pg_checked))) {
        // Dirtied through a mapping: the page's part inside the size goes to the log, and
        // what the mapping stored past the size is no part of the file.
        page_flag_clear(page, pg_checked);
        page_dirty_clear_before_io(page);
        if (len < page_size)
            memset(static_cast<char*>(page_address(page)) + len, 0, page_size - len);
        err = block_write_prepare(page, s64(page->index) << page_shift, len, e3_block_map_cb);
        if (!err)
            err = page_buffers_walk(page, 0, len, nullptr, [&](block_buffer* b) {
                if (!bb_test(b, bb_mapped))
                    return 0;
                int e = e3_jnl_write_access("e3_journalled_page_write_out", h, b);
                return e ? e : e3_jnl_dirty_metadata("e3_journalled_page_write_out", h, b);
            });
        e3_state_set(ei, e3_state_jdata);
        if (h->transaction)
            ei->datasync_tid = h->transaction->tid;
        page_unlock_and_wake(page);
    } else {
        err = block_page_write_full(page, e3_block_map_cb, wbc);
    }
    int e = e3_handle_stop("e3_journalled_page_write_out", h);
    return err ? err : e;
}

int e3_page_read(void*, page_record* page) {
    tracepoint_fire(tracepoint_e3_ev_page_read, static_cast<const page_record*>(page));
    return block_page_read_full(page, e3_block_map_cb);
}
int e3_pages_read(open_file*, file_mapping_record* m, list_node* pages, u32 count) {
    return multipage_read_pages(m, pages, count, e3_block_map_cb);
}

int e3_page_mark_checked_dirty(page_record* page) {
    page_flag_set(page, pg_checked);
    // Not page_mark_dirty: that calls this very operation again.
    return page_mark_dirty_page_only(page);
}

u64 e3_block_query(file_mapping_record* m, u64 block) {
    inode_record* inode = m->owner;
    e3_fs_info* fs = e3_sb(inode->sb);
    if (e3_state_test_clear(e3_i(inode), e3_state_jdata) && fs->journal) {
        // Its blocks may still be only in the log: bring them home first.
        journal1_updates_lock(fs->journal);
        int err = journal1_flush(fs->journal);
        journal1_updates_unlock(fs->journal);
        if (err)
            return 0;
    }
    return block_map_lookup(m, block, e3_block_map_cb);
}

void e3_page_invalidate(page_record* page, u32 offset) {
    tracepoint_fire(tracepoint_e3_ev_page_invalidate, static_cast<const page_record*>(page), offset);
    e3_fs_info* fs = e3_sb(page_mapping(page)->owner->sb);
    if (offset == 0)
        page_flag_clear(page, pg_checked);
    if (fs->journal)
        journal1_page_invalidate(fs->journal, page, offset);
    else
        page_buffers_invalidate(page, offset);
}

int e3_page_release(page_record* page, allocation_flags flags) {
    tracepoint_fire(tracepoint_e3_ev_page_release, static_cast<const page_record*>(page));
    e3_fs_info* fs = e3_sb(page_mapping(page)->owner->sb);
    if (page_flag_test(page, pg_checked))
        log_printf(KERN_WARNING "ext3: releasing a page dirtied through a mapping\n");
    if (!page_has_buffers(page))
        return 0;
    return fs->journal ? journal1_page_buffers_free(fs->journal, page, flags) : page_buffers_try_free(page);
}


void* e3_symlink_fast_follow(direntry* entry, void* state) {
    auto* s = static_cast<lookup_state*>(state);
    s->saved_names[s->depth] = reinterpret_cast<char*>(e3_i(entry->inode)->e2.block_map);
    return nullptr;
}
int e3_symlink_fast_readlink(direntry* entry, char* user_buffer, int length) {
    return int(link_readlink_generic(entry, user_buffer, length));
}

// A write that stopped short (a fault in the caller's buffer, a signal, a full volume) leaves
// blocks mapped ahead and the disk size held back for them: both are settled before the call
// returns, so a sync(2) after it finds the written bytes inside the size on disk.
long e3_file_write(async_request* request, const void* segments, u32 count, s64 pos) {
    long r = file_write_locked(request, segments, count, pos);
    inode_record* inode = request->file->mapping->owner;
    if (e3_ahead_pending(e3_i(inode))) {
        mutex_acquire(&inode->mutex);
        e3_ahead_drop(inode);
        mutex_release(&inode->mutex);
    }
    return r;
}

int e3_file_release(inode_record* inode, open_file* file) {
    e3_inode_mem* ei = e3_i(inode);
    if (e3_ahead_pending(ei)) {
        mutex_acquire(&inode->mutex);
        e3_ahead_drop(inode);
        mutex_release(&inode->mutex);
    }
    if (e3_state_test_clear(ei, e3_state_flush_on_close))
        mapping_writeout_start(&inode->data);
    // The last writer gives the reservation window back.
    if ((file->mode & 0x2) && __atomic_load_n(&inode->writers, __ATOMIC_ACQUIRE) <= 1) {
        mutex_acquire(&ei->e2.truncate_mutex);
        e3_reservation_discard(inode);
        mutex_release(&ei->e2.truncate_mutex);
    }
    return 0;
}

namespace {

// Direct transfers. A write that ends past the size puts the inode on the orphan list first:
// the blocks it allocates lie beyond the disk size until the end raises it, and a crash in
// between must give them back.
long direct_transfer(int rw, async_request* r, inode_record* inode, const io_segment* segs, s64 pos, u32 count,
                     s64 end) {
    e3_inode_mem* ei = e3_i(inode);
    bool orphan = false;
    if (rw)
        e3_ahead_drop(inode);
    if (rw && end > inode_size_read(inode)) {
        journal1_handle* h = e3_handle_start(inode->sb, 2);
        if (is_err(h))
            return ptr_err(h);
        int err = e3_orphan_list_insert(h, inode);
        if (!err) {
            orphan = true;
            ei->disk_size = inode_size_read(inode);
        }
        int e = e3_handle_stop("e3_direct_transfer", h);
        if (err || e)
            return err ? err : e;
    }
    int retries = 0;
    long done;
    for (;;) {
        done = direct_io_entry(rw, r, inode, e3_sb(inode->sb)->e2.device, segs, pos, count, e3_block_map_cb, nullptr,
                               nullptr, direct_io_locking);
        if (rw && done < 0 && done != async_queued && end > inode_size_read(inode))
            e3_write_failed_truncate(inode);
        if (!(done == -enospc && e3_retry_alloc_check(inode->sb, &retries)))
            break;
    }
    if (orphan) {
        journal1_handle* h = e3_handle_start(inode->sb, 2);
        if (is_err(h)) {
            e3_write_failed_truncate(inode);
            return ptr_err(h);
        }
        // A short write may have mapped blocks past where it stopped: the truncation below
        // gives them back and takes the inode off the list itself.
        bool short_write = done >= 0 && pos + done < end;
        if (inode->link_count && !short_write)
            e3_orphan_list_remove(h, inode);
        if (done > 0) {
            s64 to = pos + done;
            if (to > inode_size_read(inode)) {
                inode_size_write(inode, to);
                ei->disk_size = to;
            }
            e3_inode_mark_dirty(h, inode);
        }
        int e = e3_handle_stop("e3_direct_transfer", h);
        if (short_write)
            e3_write_failed_truncate(inode);
        if (e && done == 0)
            done = e;
    }
    return done;
}

}  // namespace

long e3_direct_transfer(int rw, void* request, const void* segments, s64 pos, u32 count) {
    auto* r = static_cast<async_request*>(request);
    inode_record* inode = r->file->mapping->owner;
    auto* segs = static_cast<const io_segment*>(segments);
    s64 end = pos;
    for (u32 i = 0; i < count; ++i)
        end += s64(segs[i].length);
    const inode_record* traced = inode;
    tracepoint_fire(tracepoint_e3_ev_direct_io_begin, traced, pos, u32(end - pos), s32(rw));
    long done = direct_transfer(rw, r, inode, segs, pos, count, end);
    tracepoint_fire(tracepoint_e3_ev_direct_io_end, traced, pos, u32(end - pos), s32(rw), s32(done));
    return done;
}

int file_sync_inner(open_file* file, s64 start, s64 end, int data_only) {
    inode_record* inode = file->inode;
    e3_inode_mem* ei = e3_i(inode);
    e3_fs_info* fs = e3_sb(inode->sb);
    if (inode->sb->flags & sb_read_only)
        return 0;
    // A write that stopped short over blocks it mapped ahead: its size reaches the disk with
    // their truncation.
    if (e3_ahead_pending(ei)) {
        mutex_acquire(&inode->mutex);
        e3_ahead_drop(inode);
        mutex_release(&inode->mutex);
    }
    if (int err = mapping_writeout_wait_range(&inode->data, start, end))
        return err;
    // Waiting for a commit from inside a handle would wait for ourselves.
    KERN_ASSERT(!e3_current_handle());
    if (e3_inode_journals_data(inode))
        return e3_commit_force(inode->sb);
    if (!fs->journal)
        return 0;
    u32 tid = data_only ? ei->datasync_tid : ei->sync_tid;
    // The data went home outside the log: unless the commit flushes the cache, flush it here.
    bool flush = (fs->options & e3_opt_barrier) && !journal1_commit_sends_flush(fs->journal, tid);
    journal1_start_commit(fs->journal, tid);
    int err = journal1_wait_commit(fs->journal, tid);
    if (flush) {
        int e = block_flush_cache(fs->e2.device, alloc_kernel, nullptr);
        if (!err && e != -eopnotsupp)
            err = e;
    }
    return err;
}

int e3_file_sync(open_file* file, s64 start, s64 end, int data_only) {
    tracepoint_fire(tracepoint_e3_ev_fsync_begin, static_cast<const open_file*>(file), s32(data_only));
    int err = file_sync_inner(file, start, end, data_only);
    tracepoint_fire(tracepoint_e3_ev_fsync_end, static_cast<const inode_record*>(file->inode), s32(err));
    return err;
}

}  // namespace

s32 e3_page_credits(inode_record* inode) {
    e3_fs_info* fs = e3_sb(inode->sb);
    s32 b = s32(page_size >> fs->e2.block_bits);
    s32 i = (12 % b) ? 5 : 3;
    if (e3_inode_journals_data(inode))
        return 3 * (b + i) + 2;
    return 2 * (b + i) + i + 2;
}

int e3_journal_data_flag_switch(inode_record* inode, int on) {
    e3_fs_info* fs = e3_sb(inode->sb);
    journal1_journal* j = fs->journal;
    if (!j || (j->flags & j1_flag_aborted))
        return -erofs;
    journal1_updates_lock(j);
    journal1_flush(j);
    if (on)
        e3_i(inode)->e2.flags |= ext_iflag_journal_data;
    else
        e3_i(inode)->e2.flags &= ~ext_iflag_journal_data;
    e3_data_ops_choose(inode);
    journal1_updates_unlock(j);
    journal1_handle* h = e3_handle_start(inode->sb, 1);
    if (is_err(h))
        return int(ptr_err(h));
    int err = e3_inode_mark_dirty(h, inode);
    h->flags |= j1_handle_sync;
    int e = e3_handle_stop("e3_journal_data_flag_switch", h);
    if (err)
        e3_error_std(fs, "e3_journal_data_flag_switch", err);
    return err ? err : e;
}

const file_mapping_operation_table e3_ordered_ops = {
    .write_page = e3_ordered_page_write_out,
    .read_page = e3_page_read,
    .write_pages = e3_ordered_pages_write_out,
    .set_page_dirty = page_buffers_mark_dirty,
    .read_pages = e3_pages_read,
    .write_begin = e3_write_prepare,
    .write_end = e3_ordered_write_finish,
    .block_map = e3_block_query,
    .invalidate_page = e3_page_invalidate,
    .release_private = e3_page_release,
    .direct_io = e3_direct_transfer,
};

const file_mapping_operation_table e3_writeback_ops = {
    .write_page = e3_writeback_page_write_out,
    .read_page = e3_page_read,
    .set_page_dirty = page_buffers_mark_dirty,
    .read_pages = e3_pages_read,
    .write_begin = e3_write_prepare,
    .write_end = e3_writeback_write_finish,
    .block_map = e3_block_query,
    .invalidate_page = e3_page_invalidate,
    .release_private = e3_page_release,
    .direct_io = e3_direct_transfer,
};

const file_mapping_operation_table e3_journalled_ops = {
    .write_page = e3_journalled_page_write_out,
    .read_page = e3_page_read,
    .set_page_dirty = e3_page_mark_checked_dirty,
    .read_pages = e3_pages_read,
    .write_begin = e3_write_prepare,
    .write_end = e3_journalled_write_finish,
    .block_map = e3_block_query,
    .invalidate_page = e3_page_invalidate,
    .release_private = e3_page_release,
};

const file_ops e3_file_ops = {
    .owner = nullptr,
    .seek = seek_generic,
    .aio_read = file_read_through_cache,
    .aio_write = e3_file_write,
    .ioctl = e3_control_request,
    .mmap = file_mmap_setup,
    .release = e3_file_release,
    .fsync = e3_file_sync,
};

const file_ops e3_dir_ops = {
    .owner = nullptr,
    .seek = e3_dir_seek,
    .readdir = e3_dir_entries_read,
    .ioctl = e3_control_request,
    .release = ext_dir_release,
    .fsync = e3_file_sync,
};

const inode_ops e3_file_inode_ops = {
    .get_access_list = ext_acl_list_get,
    .setattr = e3_attr_change,
    .set_xattr = xattr_generic_set,
    .get_xattr = xattr_generic_get,
    .list_xattr = e3_xattr_names_list,
    .remove_xattr = xattr_generic_remove,
    .extent_map = e3_extent_report,
};

const inode_ops e3_dir_inode_ops = {
    .lookup = e3_name_lookup,
    .get_access_list = ext_acl_list_get,
    .create = e3_file_create,
    .link = e3_hard_link,
    .unlink = e3_name_remove,
    .symlink = e3_symbolic_link_make,
    .mkdir = e3_dir_make,
    .rmdir = e3_dir_remove,
    .mknod = e3_node_make,
    .rename = e3_name_move,
    .setattr = e3_attr_change,
    .set_xattr = xattr_generic_set,
    .get_xattr = xattr_generic_get,
    .list_xattr = e3_xattr_names_list,
    .remove_xattr = xattr_generic_remove,
    .extent_map = e3_extent_report,
};

const inode_ops e3_fast_symlink_inode_ops = {
    .follow_link = e3_symlink_fast_follow,
    .read_link = e3_symlink_fast_readlink,
    .setattr = e3_attr_change,
    .set_xattr = xattr_generic_set,
    .get_xattr = xattr_generic_get,
    .list_xattr = e3_xattr_names_list,
    .remove_xattr = xattr_generic_remove,
};

const inode_ops e3_symlink_inode_ops = {
    .follow_link = symlink_page_follow,
    .read_link = symlink_page_readlink,
    .put_link = symlink_page_put,
    .setattr = e3_attr_change,
    .set_xattr = xattr_generic_set,
    .get_xattr = xattr_generic_get,
    .list_xattr = e3_xattr_names_list,
    .remove_xattr = xattr_generic_remove,
};

const inode_ops e3_special_inode_ops = {
    .get_access_list = ext_acl_list_get,
    .setattr = e3_attr_change,
    .set_xattr = xattr_generic_set,
    .get_xattr = xattr_generic_get,
    .list_xattr = e3_xattr_names_list,
    .remove_xattr = xattr_generic_remove,
};

int e3_extent_report(inode_record* inode, void* request, u64 start, u64 length) {
    return extent_map_by_blocks(inode, static_cast<extent_map_state*>(request), start, length, e3_block_map_cb);
}

void e3_data_ops_choose(inode_record* inode) {
    e3_fs_info* fs = e3_sb(inode->sb);
    if (e3_inode_journals_data(inode))
        inode->data.ops = &e3_journalled_ops;
    else if (e3_data_mode(fs) == e3_opt_data_writeback)
        inode->data.ops = &e3_writeback_ops;
    else
        inode->data.ops = &e3_ordered_ops;
}

void e3_inode_ops_set(inode_record* inode) {
    u16 m = inode->mode;
    if (mode_is_regular(m)) {
        inode->ops = &e3_file_inode_ops;
        inode->default_file_ops = &e3_file_ops;
        e3_data_ops_choose(inode);
    } else if (mode_is_dir(m)) {
        inode->ops = &e3_dir_inode_ops;
        inode->default_file_ops = &e3_dir_ops;
        e3_data_ops_choose(inode);
        inode->data.flags &= ~(alloc_highmem | alloc_movable);
    } else if (mode_is_link(m)) {
        u64 acl_units = e3_i(inode)->e2.file_acl ? inode->sb->block_size >> 9 : 0;
        if (inode->blocks == acl_units) {
            inode->ops = &e3_fast_symlink_inode_ops;
        } else {
            inode->ops = &e3_symlink_inode_ops;
            e3_data_ops_choose(inode);
        }
    } else {
        inode->ops = &e3_special_inode_ops;
    }
}

}  // namespace kern
