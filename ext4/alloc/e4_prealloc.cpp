// Space preallocation for extent-mapped files: the range is mapped with unwritten extents
// (allocated, reading as zeroes), one handle per mapped run, growing the size as each run
// lands unless the caller keeps it. The same loop converts written unwritten ranges after
// their I/O completes.
#include "base/assertion.h"
#include "base/log.h"
#include "ext4/extents/e4_extent.h"
#include "ext4/extents/e4_extent_ops.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/inode/e4_inode_env.h"
#include "ext4/inode/e4_trace.h"
#include "irq_time/time/timekeeping.h"
#include "sched/waits/mutex.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

// The block span [first, first + count) of the bytes [offset, offset + length).
void block_span(inode_record* inode, s64 offset, s64 length, u32* first, u32* count) {
    // Rounds the start down and the end up: with 4096-byte blocks, offset 5000 and length 4000
    // give f = 1 and end = 3, so blocks 1 and 2. The end is cut at e4_ext_no_block, and a start at
    // or beyond that gives a count of 0.
    u32 bits = inode->sb->block_bits;
    u64 bs = inode->sb->block_size;
    u64 f = u64(offset) >> bits;
    u64 end = (u64(offset + length) + bs - 1) >> bits;
    if (end > u64(e4_ext_no_block))
        end = e4_ext_no_block;
    *first = u32(f);
    *count = end > f ? u32(end - f) : 0;
}

}  // namespace

long e4_space_preallocate(open_file* file, int mode, s64 offset, s64 length) {
    inode_record* inode = file->path.entry ? file->path.entry->inode : file->inode;
    e4_inode_mem* ei = e4_i(inode);
    if (!e4_has_extents(ei) || (mode & ~(e4_falloc_keep_size | e4_falloc_punch)))
        return -eopnotsupp;
    if (offset < 0 || length <= 0)
        return -einval;
    // Compared by subtraction, since offset + length could overflow s64.
    if (offset > inode->sb->max_file_size || length > inode->sb->max_file_size - offset)
        return -efbig;
    if (mode & e4_falloc_punch)
        return e4_hole_punch(file, offset, length);
    const inode_record* traced = inode;
    tracepoint_fire(tracepoint_e4_ev_preallocate_begin, traced, offset, length, s32(mode));
    u32 bits = inode->sb->block_bits;
    u32 first = 0, count = 0;
    block_span(inode, offset, length, &first, &count);
    // Kept for the end tracepoint, as the loop uses count up.
    const u32 blocks = count;
    s32 credits = e4_chunk_credits(inode, count);
    bool keep = mode & e4_falloc_keep_size;
    mutex_acquire(&inode->mutex);
    int err = inode_new_size_check(inode, offset + length);
    if (err) {
        mutex_release(&inode->mutex);
        tracepoint_fire(tracepoint_e4_ev_preallocate_end, traced, offset, blocks, s32(err));
        return err;
    }
    u32 flags = e4_get_create | e4_get_unwritten_ext;
    if (keep)
        flags |= e4_get_keep_size;
    // A request that fits one extent is not rounded up by the allocator.
    if (u64(length) <= u64(e4_ext_unwritten_max) << bits)
        flags |= e4_get_no_prealloc;
    int retries = 0;
    int ret = 0, stop_err = 0;
retry:
    // ret is the number of blocks the last round mapped, 0 at the start. Of 10 blocks, a round
    // mapping 4 moves first on by 4 and leaves 6; a round mapping those 6 ends the loop.
    while (ret >= 0 && u32(ret) < count) {
        first += u32(ret);
        count -= u32(ret);
        journal2_handle* h = e4_env_handle_start(inode, credits);
        if (is_err(h)) {
            ret = int(ptr_err(h));
            break;
        }
        e4_map_request mr{0, first, count, 0};
        ret = e4_blocks_map(h, inode, &mr, flags);
        if (ret <= 0) {
            // The handle is still open here, so it has to be stopped before the loop is left.
            e4_inode_mark_dirty(h, inode);
            stop_err = e4_env_handle_stop(h, "e4_space_preallocate");
            break;
        }
        // Earlier runs end on a block boundary, the last at the byte asked for: 10000 bytes from 0
        // in 4096-byte blocks, mapped as 2 blocks and then 1, give 8192 and then 10000.
        s64 new_end = u32(ret) >= count ? offset + length : s64(u64(first + u32(ret)) << bits);
        if (mr.flags & e4_map_new) {
            time_spec now{wall_seconds(), 0};
            if (inode->change_time.seconds != now.seconds)
                inode->change_time = now;
        }
        if (!keep) {
            // The size only grows here, and within the handle that mapped the run, so a failure in
            // a later round leaves it covering just what was mapped before.
            if (new_end > inode_size_read(inode)) {
                inode_size_write(inode, new_end);
                ei->disk_size = new_end;
            }
        } else if (new_end > inode_size_read(inode)) {
            // Blocks past the end of file: a later truncate to the same size still frees them.
            ei->flags |= e4_iflag_eof_blocks;
        }
        e4_inode_mark_dirty(h, inode);
        stop_err = e4_env_handle_stop(h, "e4_space_preallocate");
        if (stop_err)
            break;
    }
    if (ret == -enospc && e4_retry_alloc_check(inode->sb, &retries)) {
        // With ret back at 0 the loop head advances nothing and repeats the run that failed; runs
        // mapped before it are kept.
        ret = 0;
        goto retry;
    }
    mutex_release(&inode->mutex);
    // A positive ret is only a block count, so the outcome is then that of the last handle stop.
    int result = ret > 0 ? stop_err : ret;
    tracepoint_fire(tracepoint_e4_ev_preallocate_end, traced, offset, blocks, s32(result));
    return result;
}

// Converts each run under its own handle. Unlike e4_space_preallocate it takes no inode mutex
// itself, sets no file size and does not retry.
int e4_unwritten_convert(inode_record* inode, s64 offset, s64 length) {
    if (offset < 0 || length <= 0)
        return -einval;
    u32 first = 0, count = 0;
    block_span(inode, offset, length, &first, &count);
    s32 credits = e4_chunk_credits(inode, count);
    int ret = 0, stop_err = 0;
    while (ret >= 0 && u32(ret) < count) {
        first += u32(ret);
        count -= u32(ret);
        journal2_handle* h = e4_env_handle_start(inode, credits);
        if (is_err(h)) {
            ret = int(ptr_err(h));
            break;
        }
        e4_map_request mr{0, first, count, 0};
        ret = e4_blocks_map(h, inode, &mr, e4_get_create | e4_get_unwritten_ext | e4_get_convert);
        if (ret <= 0)
            e4_env_warning(inode, "e4_unwritten_convert", "unable to convert block %u, max_blocks %u (err %d)", first,
                           count, ret);
        e4_inode_mark_dirty(h, inode);
        stop_err = e4_env_handle_stop(h, "e4_unwritten_convert");
        // A ret of 0 must end the loop as well: without progress it would repeat the same run for
        // ever.
        if (ret <= 0 || stop_err)
            break;
    }
    return ret > 0 ? stop_err : ret;
}

}  // namespace kern
