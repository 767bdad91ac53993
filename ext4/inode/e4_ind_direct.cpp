// Direct I/O through the plain get-block callback: block-mapped files, and the reads and
// growing writes of extent files. A write that grows the file puts the inode on the
// orphan list first: blocks it allocates past the size are then freed by the next mount
// should the system stop before the size moves. Afterwards the size follows what was
// written, and the inode leaves the list.
#include "ext4/inode/e4_ind_direct.h"

#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_inode.h"
#include "memory/cache/page_cache.h"
#include "memory/cache/truncate.h"
#include "vfs/block/async_request.h"
#include "vfs/block/direct_io.h"
#include "vfs/files/open_file.h"

namespace kern {

namespace {

// Gives back what a write mapped past the size and takes the inode off the orphan list
// (without a handle if need be: the list must not keep a live inode).
void blocks_past_size_free(inode_record* inode) {
    mapping_truncate_from(&inode->data, inode_size_read(inode));
    e4_size_truncate(inode);
    if (inode->link_count)
        e4_orphan_list_remove(nullptr, inode);
}

}  // namespace

long e4_ind_direct_transfer(int rw, void* request, const void* segments, s64 offset, u32 count) {
    auto* r = static_cast<async_request*>(request);
    inode_record* inode = r->file->mapping->owner;
    e4_inode_mem* ei = e4_i(inode);
    auto* segs = static_cast<const io_segment*>(segments);
    s64 end = offset;
    for (u32 i = 0; i < count; ++i)
        end += segs[i].length;
    bool orphaned = false;
    if (rw && end > inode_size_read(inode)) {
        journal2_handle* h = e4_handle_start_inode(inode, 2);
        if (is_err(h))
            return ptr_err(h);
        if (int err = e4_orphan_list_insert(h, inode)) {
            E4_HANDLE_STOP(h);
            return err;
        }
        orphaned = true;
        ei->disk_size = inode_size_read(inode);
        E4_HANDLE_STOP(h);
    }
    long ret;
    int retries = 0;
    for (;;) {
        ret = direct_io_entry(rw, r, inode, e4_sb(inode->sb)->device, segs, offset, count, e4_block_map_cb, nullptr,
                              nullptr, direct_io_locking);
        if (rw && ret < 0 && ret != async_queued && end > inode_size_read(inode)) {
            // What the failed write allocated past the size goes again.
            mapping_truncate_from(&inode->data, inode_size_read(inode));
            e4_size_truncate(inode);
        }
        if (ret != -enospc || !e4_retry_alloc_check(inode->sb, &retries))
            break;
    }
    if (!orphaned)
        return ret;
    // A short write may have mapped blocks past where it stopped: they go again below, and
    // the inode stays on the list until they have.
    bool short_write = ret >= 0 && offset + ret < end;
    journal2_handle* h = e4_handle_start_inode(inode, 2);
    if (is_err(h)) {
        blocks_past_size_free(inode);
        return ptr_err(h);
    }
    if (ret > 0 && offset + ret > inode_size_read(inode)) {
        s64 size = offset + ret;
        ei->disk_size = size;
        inode_size_write(inode, size);
        e4_inode_mark_dirty(h, inode);
    }
    if (inode->link_count && !short_write)
        e4_orphan_list_remove(h, inode);
    int err = E4_HANDLE_STOP(h);
    if (short_write)
        blocks_past_size_free(inode);
    return ret == 0 ? err : ret;
}

}  // namespace kern
