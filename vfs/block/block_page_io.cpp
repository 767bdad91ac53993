// Block-mapped page I/O: full-page reads and writes, write preparation and commit.
#include "vfs/block/block_page_io.h"

#include "base/block/block_layer.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "core/log/warn.h"
#include "memory/space/address_space.h"
#include "memory/space/fault.h"
#include "memory/cache/truncate.h"
#include "memory/pages/page_alloc.h"
#include "vfs/block/block_device.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"

namespace kern {

namespace {

// For broken calling rules, such as a page that is not locked; I/O and allocation errors are
// returned or recorded on the page instead.
[[noreturn]] void page_io_fatal(const char* what) { panic_halt("block page I/O: %s\n", what); }

// The page must still belong to a mapping, which the callers ensure by holding its lock or by
// checking the mapping first.
inline inode_record* page_inode(page_record* page) { return page_mapping(page)->owner; }
inline u32 block_size_of(const inode_record* inode) { return 1u << inode->block_bits; }

// An empty or reversed range does nothing, so callers can pass computed bounds without testing
// them.
void zero_range(page_record* page, u32 from, u32 to) {
    if (to > from)
        memset(static_cast<char*>(page_address(page)) + from, 0, to - from);
}

}  // namespace

// Takes a locked page and gives up the lock: here when no block needs the device, otherwise
// through the completion of the reads. The return value is 0 even after a failed block lookup, so
// callers must look at the page's error and up-to-date flags.
int block_page_read_full(page_record* page, get_block_fn get_block) {
    if (!page_flag_test(page, pg_locked))
        page_io_fatal("read of an unlocked page");
    inode_record* inode = page_inode(page);
    u32 bs = block_size_of(inode);
    if (!page_has_buffers(page))
        page_buffers_create(page, bs, 0);
    // The page's first block in the file. With 4096-byte pages and 1024-byte blocks, page 3 starts
    // at block 12.
    u64 b = u64(page->index) << (page_shift - inode->block_bits);
    // The first block past the end, rounded up: a size of 5000 with 1024-byte blocks gives 5, so
    // blocks 0 to 4 are looked up.
    u64 last = (u64(inode_size_read(inode)) + bs - 1) >> inode->block_bits;
    bool fully_mapped = true;
    // Room for eight buffers, which is a 4096-byte page of 512-byte blocks; more buffers in a page
    // would overrun the array.
    block_buffer* todo[8];
    u32 nr = 0;
    block_buffer* first = page_first_buffer(page);
    block_buffer* bh = first;
    do {
        // A buffer that is already valid may hold data newer than the device's, so it must not be
        // read again.
        if (bb_test(bh, bb_up_to_date))
            goto next;
        if (!bb_test(bh, bb_mapped)) {
            fully_mapped = false;
            int err = 0;
            // Blocks past the end are not asked of the file system; they stay unmapped and are
            // zeroed below.
            if (b < last) {
                KERN_WARN_IF(bh->size != bs);
                err = get_block(inode, b, bh, 0);
                if (err)
                    page_flag_set(page, pg_error);
            }
            // A hole reads as zeros and is then valid. After a failed lookup the bytes are zeroed
            // too, but the buffer stays invalid, so the page cannot pass as good.
            if (!bb_test(bh, bb_mapped)) {
                zero_range(page, buffer_page_offset(bh), buffer_page_offset(bh) + bh->size);
                if (!err)
                    bb_set(bh, bb_up_to_date);
                goto next;
            }
            // The lookup may have filled the buffer itself, in which case no read is needed.
            if (bb_test(bh, bb_up_to_date))
                goto next;
        }
        todo[nr++] = bh;
    next:
        ++b;
        bh = bh->next_in_page;
    } while (bh != first);
    if (fully_mapped)
        page_flag_set(page, pg_mapped_to_disk);
    if (nr == 0) {
        if (!page_flag_test(page, pg_error))
            page_flag_set(page, pg_uptodate);
        page_unlock_and_wake(page);
        return 0;
    }
    // Every buffer is locked and marked before the first one is submitted, so that a read
    // finishing at once finds the others still pending and does not complete the page early.
    for (u32 i = 0; i < nr; ++i) {
        buffer_lock(todo[i]);
        todo[i]->completion = buffer_async_read_done;
        bb_set(todo[i], bb_reading);
    }
    for (u32 i = 0; i < nr; ++i) {
        // Someone else may have filled the buffer while its lock was awaited. Its completion is
        // called directly, so it is still accounted for like a finished read.
        if (bb_test(todo[i], bb_up_to_date))
            buffer_async_read_done(todo[i], 1);
        else
            buffer_submit(0, todo[i]);
    }
    return 0;
}

namespace {

// The synchronous hints go with writeout_all alone; any other mode is sent as a plain write.
u32 write_mode_of(const writeout_request* wbc) {
    return wbc->sync_mode == writeout_all ? (blk_mode_write | blk_mode_sync | blk_mode_noidle) : blk_mode_write;
}

// Locks each mapped buffer of the page for its write (a pass that does not wait leaves a
// buffer someone holds, and the page dirty again) and marks those with data for the device.
void mapped_buffers_lock_for_write(page_record* page, writeout_request* wbc, buffer_done_fn done) {
    block_buffer* first = page_first_buffer(page);
    block_buffer* bh = first;
    do {
        if (bb_test(bh, bb_mapped)) {
            bool locked = true;
            if (wbc->sync_mode != writeout_none) {
                buffer_lock(bh);
            } else if (!buffer_trylock(bh)) {
                page_dirty_again_for_writeback(wbc, page);
                locked = false;
            }
            if (locked) {
                // A block whose data was never read or written holds nothing for the
                // device, whatever marked it dirty.
                if (bb_test_clear(bh, bb_dirty) && bb_test(bh, bb_up_to_date)) {
                    bh->completion = done;
                    bb_set(bh, bb_writing);
                } else {
                    buffer_unlock(bh);
                }
            }
        }
        bh = bh->next_in_page;
    } while (bh != first);
}

// Sends the page's buffers marked for writing and unlocks the page, its write-back begun;
// with nothing sent the write-back ends here.
void writing_buffers_submit(page_record* page, u32 mode, int err) {
    // The buffers are gathered first, so the walk over the chain and its marks is finished before
    // any completion can run.
    block_buffer* to_submit[8];
    u32 submitted = 0;
    block_buffer* first = page_first_buffer(page);
    block_buffer* bh = first;
    do {
        if (bb_test(bh, bb_writing)) {
            // The recovery path of block_page_write_full_core locks buffers without clearing their
            // dirty bit, so it is cleared here; on the normal path it is already gone.
            if (err)
                bb_clear(bh, bb_dirty);
            to_submit[submitted++] = bh;
        }
        bh = bh->next_in_page;
    } while (bh != first);
    for (u32 i = 0; i < submitted; ++i)
        buffer_submit(mode, to_submit[i]);
    page_unlock_and_wake(page);
    // No completion will run for this page, so nothing else would end the write-back begun by the
    // caller.
    if (submitted == 0)
        page_writeback_finish(page);
}

}  // namespace

// Works in passes: every dirty block gets its place on the device, the buffers are locked and
// marked, write-back begins, and the marked buffers are sent. The page comes in locked and is
// unlocked on return, also after an error. The result reports a failed block lookup; device errors
// arrive later through the completion.
int block_page_write_full_core(inode_record* inode, page_record* page, get_block_fn get_block, writeout_request* wbc,
                               buffer_done_fn done) {
    if (!page_flag_test(page, pg_locked))
        page_io_fatal("write of an unlocked page");
    page_error_clear_for_write(page);
    u32 bs = block_size_of(inode);
    s64 size = inode_size_read(inode);
    // The last block holding data: a size of 5000 with 1024-byte blocks gives 4. An empty file
    // would give 0 as well, so empty_file keeps its block 0 from being allocated.
    u64 last = size > 0 ? u64(size - 1) >> inode->block_bits : 0;
    bool empty_file = size <= 0;
    // Without buffers there is no record of which blocks changed, so all of them start out dirty
    // and valid.
    if (!page_has_buffers(page))
        page_buffers_create(page, bs, (1u << bb_dirty) | (1u << bb_up_to_date));
    block_buffer* first = page_first_buffer(page);
    u64 b = u64(page->index) << (page_shift - inode->block_bits);
    int err = 0;
    block_buffer* bh = first;
    do {
        // Blocks past the end are made clean without a lookup, so write-back allocates nothing
        // beyond the file.
        if (empty_file || b > last) {
            bb_clear(bh, bb_dirty);
            bb_set(bh, bb_up_to_date);
        } else if (bb_test(bh, bb_dirty) && (!bb_test(bh, bb_mapped) || bb_test(bh, bb_delayed))) {
            KERN_WARN_IF(bh->size != bs);
            err = get_block(inode, b, bh, 1);
            if (err)
                break;
            bb_clear(bh, bb_delayed);
            // A newly allocated block may still have an old copy in the device's own cache. It
            // must go, or its later write-back could overwrite the file's data.
            if (bb_test_clear(bh, bb_fresh))
                buffer_alias_unmap(bh->device, bh->block_number);
        }
        ++b;
        bh = bh->next_in_page;
    } while (bh != first);
    if (err) {
        // Recovery: still write what is mapped; the page and the mapping carry the error.
        bh = first;
        do {
            // Unlike the normal path this waits for each buffer's lock whatever the sync mode.
            // Blocks without a place on the device lose their dirty mark, and the error set below
            // is what tells of them.
            if (bb_test(bh, bb_mapped) && bb_test(bh, bb_dirty) && !bb_test(bh, bb_delayed) &&
                bb_test(bh, bb_up_to_date)) {
                buffer_lock(bh);
                bh->completion = done;
                bb_set(bh, bb_writing);
            } else {
                bb_clear(bh, bb_dirty);
            }
            bh = bh->next_in_page;
        } while (bh != first);
        page_flag_set(page, pg_error);
        mapping_set_error(page_mapping(page), err);
    } else {
        mapped_buffers_lock_for_write(page, wbc, done);
    }
    if (page_flag_test(page, pg_writeback))
        page_io_fatal("page already under write-back");
    // Write-back must have begun before the first buffer is sent, because the completions are what
    // end it.
    page_writeback_begin(page);
    writing_buffers_submit(page, write_mode_of(wbc), err);
    return err;
}

// Takes pages whose buffers already exist and are mapped: there is no block lookup here, and
// unmapped buffers are passed over. Each page must be locked and not under write-back, which is
// checked for the whole run before any page is changed.
void block_pages_write_mapped(page_record* const* pages, u32 n, writeout_request* wbc) {
    u32 mode = write_mode_of(wbc);
    for (u32 i = 0; i < n; ++i)
        if (!page_flag_test(pages[i], pg_locked) || page_flag_test(pages[i], pg_writeback))
            page_io_fatal("run write of an unlocked page or one under write-back");
    // Their dirty state goes and write-back begins under one hold of the tree lock; a page a
    // locked buffer sends back to dirty is tagged again after it.
    for (u32 i = 0; i < n; ++i)
        page_error_clear_for_write(pages[i]);
    page_writeback_begin_run(pages, n);
    for (u32 i = 0; i < n; ++i) {
        mapped_buffers_lock_for_write(pages[i], wbc, buffer_async_write_done);
        writing_buffers_submit(pages[i], mode, 0);
    }
}

// Sorts the page by the file's end. With 4096-byte pages and a size of 5000, end is 1 and tail
// 904: page 0 is written whole, page 1 is zeroed from byte 904 and written, page 2 is dropped. A
// size of 8192 leaves tail 0, so page 2 is already beyond the end.
int block_page_write_full_with_done(page_record* page, get_block_fn get_block, writeout_request* wbc, buffer_done_fn done) {
    inode_record* inode = page_inode(page);
    s64 size = inode_size_read(inode);
    u64 end = u64(size) >> page_shift;  // 64 bits: a size past the last index must not wrap
    u32 tail = u32(size % page_size);
    if (page->index < end)
        return block_page_write_full_core(inode, page, get_block, wbc, done);
    if (page->index > end || tail == 0) {
        // Wholly beyond the end of file.
        page_buffers_invalidate(page, 0);
        page_unlock_and_wake(page);
        return 0;
    }
    // A memory mapping can store past the end of file within the last page. Those bytes are zeroed
    // at each write so that they do not reach the device.
    zero_range(page, tail, page_size);
    return block_page_write_full_core(inode, page, get_block, wbc, done);
}

int block_page_write_full(page_record* page, get_block_fn get_block, writeout_request* wbc) {
    return block_page_write_full_with_done(page, get_block, wbc, buffer_async_write_done);
}

// Cleans up after a failed preparation or a short copy: newly allocated blocks in the range would
// otherwise show whatever the device held before.
void page_new_buffers_zero(page_record* page, u32 from, u32 to) {
    if (!page_flag_test(page, pg_locked))
        page_io_fatal("zeroing buffers of an unlocked page");
    if (!page_has_buffers(page))
        return;
    block_buffer* first = page_first_buffer(page);
    block_buffer* bh = first;
    u32 start = 0;
    do {
        u32 end = start + bh->size;
        if (bb_test(bh, bb_fresh) && end > from && start < to) {
            // In a valid page the bytes are already right, so just the marks change.
            if (!page_flag_test(page, pg_uptodate)) {
                // Only the overlap is zeroed: a buffer at 1024 to 2048 with a range of 1500 to
                // 4096 loses bytes 1500 to 2047, and what lies before the range is kept.
                u32 a = start > from ? start : from;
                u32 z = end < to ? end : to;
                zero_range(page, a, z);
                bb_set(bh, bb_up_to_date);
            }
            bb_clear(bh, bb_fresh);
            buffer_mark_dirty(bh);
        }
        start = end;
        bh = bh->next_in_page;
    } while (bh != first);
}

// Makes the page ready for a copy into the given range: each touched block is mapped, and in
// partly covered blocks the bytes around the range are made valid. The fresh marks left on buffers
// are needed until block_commit_range or page_new_buffers_zero has run. The page stays locked,
// also on failure.
int block_write_prepare(page_record* page, s64 pos, u32 len, get_block_fn get_block) {
    u32 from = u32(pos % page_size), to = from + len;
    // The last test catches a length so large that the 32-bit sum wraps; a length of 0 passes.
    if (!page_flag_test(page, pg_locked) || to > page_size || from > to)
        page_io_fatal("bad write preparation");
    inode_record* inode = page_inode(page);
    u32 bs = block_size_of(inode);
    if (!page_has_buffers(page))
        page_buffers_create(page, bs, 0);
    u64 b = u64(page->index) << (page_shift - inode->block_bits);
    bool page_ok = page_flag_test(page, pg_uptodate);
    block_buffer* wait[8];
    u32 nwait = 0;
    int err = 0;
    block_buffer* first = page_first_buffer(page);
    block_buffer* bh = first;
    u32 start = 0;
    do {
        u32 end = start + bh->size;
        if (end <= from || start >= to) {
            if (page_ok && !bb_test(bh, bb_up_to_date))
                bb_set(bh, bb_up_to_date);
            goto next;
        }
        // A mark left from earlier would make the error path below zero a block that already holds
        // file data.
        if (bb_test(bh, bb_fresh))
            bb_clear(bh, bb_fresh);
        if (!bb_test(bh, bb_mapped)) {
            KERN_WARN_IF(bh->size != bs);
            err = get_block(inode, b, bh, 1);
            if (err)
                break;
            if (bb_test(bh, bb_fresh)) {
                // A delayed buffer's number names no device block: its real block's old
                // copies go when write-back allocates it.
                if (!bb_test(bh, bb_delayed))
                    buffer_alias_unmap(bh->device, bh->block_number);
                // The whole page is valid in memory, so the new block can be marked valid and
                // dirty at once and needs no zeroing.
                if (page_ok) {
                    bb_clear(bh, bb_fresh);
                    bb_set(bh, bb_up_to_date);
                    buffer_mark_dirty(bh);
                } else {
                    // A new block has no old data to read. For a write of bytes 100 to 300 into a
                    // 1024-byte block, bytes 300 to 1023 and 0 to 99 are zeroed, and the copy
                    // fills the rest.
                    if (end > to)
                        zero_range(page, to, end);
                    if (start < from)
                        zero_range(page, start, from);
                }
                goto next;
            }
        }
        if (page_ok) {
            if (!bb_test(bh, bb_up_to_date))
                bb_set(bh, bb_up_to_date);
            goto next;
        }
        // Blocks the write covers whole need no read. With 1024-byte blocks, a write of bytes 1000
        // to 3000 reads the first and third block but not the second. At most the two edge blocks
        // are partial, so the wait array cannot fill up.
        if (!bb_test(bh, bb_up_to_date) && (start < from || end > to)) {
            if (bb_test(bh, bb_delayed) || bb_test(bh, bb_unwritten)) {
                // Nothing on the device to read: its uncovered parts are zeros, so the block
                // is fully known once the copy lands.
                if (end > to)
                    zero_range(page, to, end);
                if (start < from)
                    zero_range(page, start, from);
                // Marked fresh so that a copy that falls short has the rest of the block zeroed as
                // well.
                bb_set(bh, bb_fresh);
            } else {
                // The read is started without waiting, so that both edge blocks can be read at the
                // same time.
                buffers_submit_batch(0, 1, &bh);
                wait[nwait++] = bh;
            }
        }
    next:
        ++b;
        start = end;
        bh = bh->next_in_page;
    } while (bh != first);
    // The reads are waited for even when a lookup failed, as they would otherwise still be filling
    // the page after the caller unlocks it.
    while (nwait) {
        block_buffer* w = wait[--nwait];
        buffer_wait_unlocked(w);
        if (!bb_test(w, bb_up_to_date))
            err = -eio;
    }
    if (err)
        page_new_buffers_zero(page, from, to);
    return err;
}

// Runs after the data is in the page and takes the same range as the preparation. Buffers in the
// range are committed as dirty; those outside just lose their fresh mark.
int block_commit_range(page_record* page, u32 from, u32 to) {
    bool partial = false;
    block_buffer* first = page_first_buffer(page);
    block_buffer* bh = first;
    u32 start = 0;
    do {
        u32 end = start + bh->size;
        if (end <= from || start >= to) {
            // One unknown block outside the range is enough to keep the page from becoming valid
            // as a whole.
            if (!bb_test(bh, bb_up_to_date))
                partial = true;
            if (bb_test(bh, bb_fresh))
                bb_clear(bh, bb_fresh);
        } else {
            buffer_commit_dirty(bh);
        }
        start = end;
        bh = bh->next_in_page;
    } while (bh != first);
    // Only a page whose every block is known becomes up to date; a page whose earlier read
    // failed keeps its error until then.
    if (!partial) {
        if (page_flag_test(page, pg_error))
            page_flag_clear(page, pg_error);
        if (!page_flag_test(page, pg_uptodate))
            page_flag_set(page, pg_uptodate);
    }
    return 0;
}

u32 block_write_finish(file_mapping_record*, s64 pos, u32 len, u32 copied, page_record* page) {
    u32 start = u32(pos % page_size);
    if (copied < len) {
        // The preparation did not read blocks the write was to cover whole, so after a short copy
        // their remaining bytes are unknown. The copy then counts as nothing: 1200 of 3000 bytes
        // become 0. In a valid page the 1200 bytes stand.
        if (!page_flag_test(page, pg_uptodate))
            copied = 0;
        page_new_buffers_zero(page, start + copied, start + len);
    }
    block_commit_range(page, start, start + copied);
    return copied;
}

// Ends a write: the page's lock and the reference taken when it was grabbed are given back, so
// callers must not touch the page afterwards.
void write_finish_release(inode_record* inode, s64 pos, u32 copied, page_record* page) {
    bool grew = pos + copied > inode_size_read(inode);
    // The size grows while the page is still locked. Write-back of the page under the old size
    // could take it as lying beyond the end and drop its data.
    if (grew)
        inode_size_write(inode, pos + copied);
    page_unlock_and_wake(page);
    page_ref_drop(page);
    if (grew)
        inode_mark_dirty(inode, inode_dirty_all);
}

u32 generic_write_finish(file_mapping_record* m, s64 pos, u32 len, u32 copied, page_record* page) {
    // The count may shrink to 0 here, and the size update must use the reduced one: if 40 of 100
    // bytes at 4096 are discarded, the file must not grow to 4136.
    copied = block_write_finish(m, pos, len, copied, page);
    write_finish_release(m->owner, pos, copied, page);
    return copied;
}

// On success the page is handed over locked and referenced, to be released by the finishing call,
// such as generic_write_finish. On failure both are given back here and the caller gets a null
// page.
int block_write_begin_page(file_mapping_record* m, s64 pos, u32 len, u32 flags, page_record** out, get_block_fn get_block) {
    page_record* page = page_cache_grab_for_write(m, u32(pos >> page_shift), flags);
    if (!page) {
        *out = nullptr;
        return -enomem;
    }
    int err = block_write_prepare(page, pos, len, get_block);
    if (err) {
        page_unlock_and_wake(page);
        page_ref_drop(page);
        *out = nullptr;
        return err;
    }
    *out = page;
    return 0;
}

namespace {

// Zeroes [from, to) of the page at `pos`'s page through the mapping's own write operations.
int zero_through_write(open_file* file, file_mapping_record* m, s64 pos, u32 len) {
    page_record* page = nullptr;
    void* priv = nullptr;
    int err = m->ops->write_begin(file, m, pos, len, 1, &page, &priv);
    if (err)
        return err;
    zero_range(page, u32(pos % page_size), u32(pos % page_size) + len);
    int done = m->ops->write_end(file, m, pos, len, len, page, priv);
    if (done < 0)
        return done;
    if (u32(done) != len)
        page_io_fatal("zero fill not taken whole");
    return 0;
}

// Goes to the next boundary strictly above: with 1024-byte blocks 1000 becomes 1024, but 1024
// becomes 2048. Callers therefore test for an unaligned value first.
inline void round_up_to_block(s64* bytes, u32 bs) { *bytes = (*bytes | s64(bs - 1)) + 1; }

}  // namespace

// With 4096-byte pages, 1024-byte blocks, *bytes at 5000 and a write at 13000, the loop zeroes
// 5000 to 8192 and 8192 to 12288, and the step after it zeroes 12288 to 13000. *bytes then moves
// up to the block boundary 13312 if the write goes past 13000.
int block_write_begin_zero_gap(open_file* file, file_mapping_record* m, s64 pos, u32 len, u32 flags,
                               page_record** out, void** priv, get_block_fn get_block, s64* bytes) {
    // For file systems without holes: everything between the data written so far (*bytes)
    // and the write is zeroed first, page by page, through the mapping's own write path.
    if (!m->ops || !m->ops->write_begin || !m->ops->write_end)
        return -einval;
    u32 bs = block_size_of(m->owner);
    u32 index = u32(pos >> page_shift);
    s64 cur;
    while (index > u32((cur = *bytes) >> page_shift)) {
        u32 zerofrom = u32(cur % page_size);
        // Just *bytes is rounded; cur keeps the old value, so the zeroing still starts at the
        // first unwritten byte.
        if (zerofrom & (bs - 1))
            round_up_to_block(bytes, bs);
        if (int err = zero_through_write(file, m, cur, page_size - zerofrom))
            return err;
        // The file system may move *bytes on itself; it is never left behind what was zeroed,
        // or this loop would not end.
        s64 end = (cur | s64(page_size - 1)) + 1;
        if (*bytes < end)
            *bytes = end;
    }
    cur = *bytes;
    if (index == u32(cur >> page_shift)) {
        u32 zerofrom = u32(cur % page_size), offset = u32(pos % page_size);
        // A write at or before the end of the zeroed data leaves no gap in this page.
        if (offset > zerofrom) {
            if (zerofrom & (bs - 1))
                round_up_to_block(bytes, bs);
            if (int err = zero_through_write(file, m, cur, offset - zerofrom))
                return err;
            if (*bytes < pos)
                *bytes = pos;
        }
    }
    if (pos + len > *bytes && (*bytes & s64(bs - 1)))
        round_up_to_block(bytes, bs);
    *priv = nullptr;
    return block_write_begin_page(m, pos, len, flags, out, get_block);
}

// Finds the bytes from the given position to the end of its block: 5000 with 1024-byte blocks
// gives page offset 904 and length 120. A length of 0 means that nothing needs trimming and no
// page is held; otherwise the page comes back locked and referenced.
int partial_block_get(file_mapping_record* m, s64 from, partial_block* pb) {
    u32 bs = block_size_of(m->owner);
    pb->offset = u32(from % page_size);
    u32 part = pb->offset & (bs - 1);
    pb->length = part ? bs - part : 0;
    pb->page = nullptr;
    u32 index;
    // Past the last page index (a size a damaged inode gave) there is no page to trim: a cut
    // index would zero part of one of the file's first pages.
    if (!page_index_of(from, &index))
        pb->length = 0;
    if (!pb->length)
        return 0;
    pb->page = page_cache_lookup_or_add(m, index, mapping_alloc_flags(m));
    return pb->page ? 0 : -enomem;
}

// Zeroes the rest of the block the cut falls into, so that its old bytes do not come back when the
// file grows again.
int block_truncate_partial_page(file_mapping_record* m, s64 from, get_block_fn get_block) {
    inode_record* inode = m->owner;
    u32 bs = block_size_of(inode);
    partial_block pb;
    if (int err = partial_block_get(m, from, &pb); err || !pb.length)
        return err;
    page_record* page = pb.page;
    u32 offset = pb.offset, length = pb.length;
    if (!page_has_buffers(page))
        page_buffers_create(page, bs, 0);
    u64 block = u64(page->index) << (page_shift - inode->block_bits);
    block_buffer* bh = page_first_buffer(page);
    // Steps to the buffer holding the offset: 2500 with 1024-byte blocks takes two steps, to the
    // buffer at 2048.
    for (u32 start = bs; offset >= start; start += bs) {
        bh = bh->next_in_page;
        ++block;
    }
    int err = 0;
    if (!bb_test(bh, bb_mapped)) {
        KERN_WARN_IF(bh->size != bs);
        // The lookup is made without allocation, since shortening a file must not use up new
        // blocks.
        err = get_block(inode, block, bh, 0);
        if (err || !bb_test(bh, bb_mapped))
            goto out;  // a hole stays a hole
    }
    if (page_flag_test(page, pg_uptodate))
        bb_set(bh, bb_up_to_date);
    // The bytes before the cut must survive, so the block has to be valid before part of it is
    // zeroed. Delayed and unwritten blocks have nothing on the device to read.
    if (!bb_test(bh, bb_up_to_date) && !bb_test(bh, bb_delayed) && !bb_test(bh, bb_unwritten)) {
        buffers_submit_batch(0, 1, &bh);
        buffer_wait_unlocked(bh);
        if (!bb_test(bh, bb_up_to_date)) {
            err = -eio;
            goto out;
        }
    }
    zero_range(page, offset, offset + length);
    buffer_mark_dirty(bh);
out:
    page_unlock_and_wake(page);
    page_ref_drop(page);
    return err;
}

// Tells whether a read can be served from a page that is not valid as a whole, because every block
// it touches is. A page without buffers has no such record and gives 0.
int page_buffers_range_uptodate(page_record* page, read_progress* desc, u32 from) {
    if (!page_has_buffers(page))
        return 0;
    block_buffer* first = page_first_buffer(page);
    u32 bs = first->size;
    // The range stops at the page's end: 5000 bytes wanted from offset 3000 end at 4096 in a
    // 4096-byte page.
    u32 to = from + (desc->wanted < page_size - from ? desc->wanted : page_size - from);
    // A range over the first and the last block is the whole page: the page's own bit says.
    if (from < bs && to > page_size - bs)
        return 0;
    block_buffer* bh = first;
    u32 start = 0;
    do {
        u32 end = start + bs;
        if (end > from && start < to && !bb_test(bh, bb_up_to_date))
            return 0;
        start = end;
        bh = bh->next_in_page;
    } while (bh != first);
    return 1;
}

// Grows a file by an empty write at the new size, leaving the size update to the mapping's own
// write operations. These are called with a null file here and must accept it.
int file_size_extend_simple(inode_record* inode, s64 size) {
    if (int err = inode_new_size_check(inode, size))
        return err;
    file_mapping_record* m = inode->mapping;
    if (!m->ops || !m->ops->write_begin || !m->ops->write_end)
        return -einval;
    // Cached bytes after the old end become readable once the size grows, so they are zeroed
    // first.
    cached_file_tail_zero(m, inode_size_read(inode), size);
    page_record* page = nullptr;
    void* priv = nullptr;
    if (int err = m->ops->write_begin(nullptr, m, size, 0, 3, &page, &priv))
        return err;
    int r = m->ops->write_end(nullptr, m, size, 0, 0, page, priv);
    if (r > 0)
        page_io_fatal("size extension wrote bytes");
    return r;
}

int block_page_make_writable(region_record* region, fault_request* fault, get_block_fn get_block) {
    // A shared writable mapping is about to write a clean page: its blocks are allocated now,
    // while an error can still be reported, rather than at write-back.
    page_record* page = fault->page;
    file_mapping_record* m = region->file->mapping;
    page_lock(page);
    s64 size = inode_size_read(m->owner);
    s64 start = s64(page->index) << page_shift;
    // The page was not locked when the fault began, so it may have left the file by now; this can
    // be checked only under its lock.
    if (page_mapping(page) != m || start > size) {
        page_unlock_and_wake(page);
        return -efault;  // truncated meanwhile
    }
    // In the file's last page only the part before the end gets blocks: a size of 5000 gives 904
    // bytes in page 1 of 4096-byte pages.
    u32 end = page->index == u64(size) >> page_shift ? u32(size % page_size) : page_size;
    int err = block_write_prepare(page, start, end, get_block);
    if (!err)
        err = block_commit_range(page, 0, end);
    if (err) {
        page_unlock_and_wake(page);
        return err;
    }
    page_mark_dirty(page);
    // No file system freezes yet: a frozen one would have the fault retried here.
    page_bit_clear_wait(page, pg_writeback);
    // The page is still locked here, which block_page_fault_writable reports as fault_locked. Any
    // write-back has ended, so the new store cannot change data on its way to the device.
    return 0;
}

u32 block_page_fault_writable(region_record* region, fault_request* fault, get_block_fn get_block) {
    switch (block_page_make_writable(region, fault, get_block)) {
    case 0:
        return fault_locked;
    case -efault:
        return fault_no_page;
    case -enomem:
        return fault_oom;
    case -eagain:
        return fault_retry;
    // Other errors, a failed read among them, reach the faulting program as a bus error.
    default:
        return fault_bus_error;
    }
}

// Asks through a temporary buffer that belongs to no page, without allocating. Both a hole and a
// failed lookup give 0, so callers cannot tell them apart.
u64 block_map_lookup(file_mapping_record* m, u64 block, get_block_fn get_block) {
    block_buffer tmp{};
    list_init(&tmp.inode_link);
    tmp.size = block_size_of(m->owner);
    tmp.block_number = 0;
    if (get_block(m->owner, block, &tmp, 0))
        return 0;
    return tmp.block_number;
}

}  // namespace kern
