// Direct transfers of ext4 files. Writes inside the size of an extent file map holes and
// preallocated space as unwritten extents and convert them only once the data is on the
// disk, so a crash in between never shows stale blocks as file data:
//
//   synchronous:  map unwritten ─> write ─> convert [offset, offset + written) ─> answer
//   queued:       record (0x8) ─> map unwritten (record 0x1) ─> -529 ... completion ─>
//                 work queue converts ─> answer the request, end the direct I/O
//
// Reads, and writes that grow the file, go through the block-mapped path (orphan list first,
// the size raised after).
#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "ext4/inode/e4_aops.h"
#include "ext4/extents/e4_extent_ops.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_ind_direct.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/inode/e4_io.h"
#include "ext4/inode/e4_trace.h"
#include "vfs/block/async_request.h"
#include "vfs/block/direct_io.h"
#include "vfs/files/open_file.h"

namespace kern {

namespace {

long write_inside_size(async_request* r, inode_record* inode, const io_segment* segs, s64 offset, u32 count) {
    e4_inode_mem* ei = e4_i(inode);
    r->private_data = nullptr;
    __atomic_store_n(&ei->current_aio, nullptr, __ATOMIC_RELEASE);
    e4_io_end* io = nullptr;
    if (r->key != async_key_sync) {
        io = e4_io_end_alloc(inode);
        if (!io)
            return -enomem;
        io->flags |= e4_io_direct;
        io->submitter = current_task();
        r->private_data = io;
        __atomic_store_n(&ei->current_aio, io, __ATOMIC_RELEASE);
    }
    long ret = direct_io_entry(1, r, inode, e4_sb(inode->sb)->device, segs, offset, count, e4_block_map_cb_unwritten,
                               e4_direct_io_done, nullptr, direct_io_locking);
    __atomic_store_n(&ei->current_aio, nullptr, __ATOMIC_RELEASE);
    if (ret <= 0 && ret != async_queued && r->private_data) {
        // Refused before any block was mapped: the record is still ours and marks nothing.
        e4_io_end_free(static_cast<e4_io_end*>(r->private_data));
        r->private_data = nullptr;
    }
    if (e4_state_test(ei, e4_state_dio_unwritten)) {
        e4_state_clear(ei, e4_state_dio_unwritten);
        // A synchronous write filled unwritten blocks: they become data now. After a failed
        // write they stay unwritten and read as zeroes.
        if (ret > 0)
            if (int err = e4_unwritten_convert(inode, offset, ret))
                ret = err;
    }
    return ret;
}

}  // namespace

long e4_direct_transfer(int rw, void* request, const void* segments, s64 offset, u32 count) {
    auto* r = static_cast<async_request*>(request);
    inode_record* inode = r->file->mapping->owner;
    if (e4_inode_journal_mode(inode) == e4_opt_data_journal)
        return 0;
    auto* segs = static_cast<const io_segment*>(segments);
    s64 end = offset;
    for (u32 i = 0; i < count; ++i)
        end += segs[i].length;
    const inode_record* traced = inode;
    u32 bytes = u32(end - offset);
    tracepoint_fire(tracepoint_e4_ev_direct_io_begin, traced, offset, bytes, s32(rw));
    long ret;
    if (!e4_has_extents(e4_i(inode)) || !rw || end > inode_size_read(inode)) {
        ret = e4_ind_direct_transfer(rw, request, segments, offset, count);
    } else {
        int retries = 0;
        do
            ret = write_inside_size(r, inode, segs, offset, count);
        while (ret == -enospc && e4_retry_alloc_check(inode->sb, &retries));
    }
    tracepoint_fire(tracepoint_e4_ev_direct_io_end, traced, offset, bytes, s32(rw), s32(ret));
    return ret;
}

}  // namespace kern
