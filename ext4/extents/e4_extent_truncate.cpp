// Truncation and hole punching of extent-mapped files. Both put the inode on the orphan list
// before a block goes, so a crash in the middle leaves a tree the next mount finishes or
// accepts, and both drop the cached pages of what they remove before the blocks are freed.
//
//   punch [o, o + n):   | partial | whole blocks freed ........ | partial |
//                        zeroed on disk                           zeroed on disk
#include "base/assertion.h"
#include "base/lib/string.h"
#include "ext4/extents/e4_extent.h"
#include "ext4/extents/e4_extent_ops.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/inode/e4_inode_env.h"
#include "ext4/inode/e4_io.h"
#include "irq_time/time/timekeeping.h"
#include "memory/cache/page_cache.h"
#include "memory/cache/truncate.h"
#include "vfs/block/block_buffer.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

void times_now(inode_record* inode) { inode->modify_time = inode->change_time = {wall_seconds(), 0}; }

// Zeroes the file bytes [from, to), which lie inside one block, where they are on disk. A
// hole or an unwritten extent reads as zeroes already.
int block_part_zero(inode_record* inode, s64 from, s64 to) {
    if (from >= to)
        return 0;
    u32 bits = inode->sb->block_bits;
    e4_map_request mr{0, u32(u64(from) >> bits), 1, 0};
    int n = e4_blocks_map(nullptr, inode, &mr, 0);
    if (n <= 0 || !(mr.flags & e4_map_mapped))
        return n < 0 ? n : 0;
    e4_fs_geometry geo = e4_env_geometry(inode);
    block_buffer* b = buffer_read_block(geo.device, mr.physical, geo.block_size);
    if (!b)
        return -eio;
    u32 in_block = u32(u64(from) & (geo.block_size - 1));
    buffer_lock(b);
    memset(static_cast<char*>(buffer_address(b)) + in_block, 0, size_t(to - from));
    buffer_unlock(b);
    buffer_mark_dirty(b);
    int err = buffer_sync_dirty(b);
    buffer_release(b);
    return err;
}

// Zeroes [from, to) block by block, only the parts of blocks the range does not cover whole
// (whole blocks are freed).
int range_edges_zero(inode_record* inode, s64 from, s64 to) {
    if (from >= to)
        return 0;
    s64 bs = inode->sb->block_size;
    s64 first_end = (from | (bs - 1)) + 1;
    if (first_end >= to)
        return (from % bs == 0 && to % bs == 0) ? 0 : block_part_zero(inode, from, to);
    int err = 0;
    if (from % bs)
        err = block_part_zero(inode, from, first_end);
    if (!err && to % bs)
        err = block_part_zero(inode, to - to % bs, to);
    return err;
}

}  // namespace

int e4_ext_size_truncate(inode_record* inode) {
    e4_inode_mem* ei = e4_i(inode);
    // A finished write into unwritten space is converted first: converted later, after its
    // extent went, it would allocate the range again past the new size.
    e4_completed_io_run(inode);
    journal2_handle* h = e4_env_handle_start(inode, e4_page_credits(inode));
    if (is_err(h))
        return 0;
    int err = 0;
    s64 size = inode_size_read(inode);
    u32 bits = inode->sb->block_bits;
    if ((size & (page_size - 1)) && e4_block_tail_zero(h, inode, size))
        goto out;
    if (e4_orphan_list_insert(h, inode))
        goto out;
    rw_sem_write(&ei->data_sem);
    e4_ext_cache_clear(inode);
    e4_env_prealloc_discard(inode);
    ei->disk_size = size;
    e4_inode_mark_dirty(h, inode);
    {
        u64 first = (u64(size) + inode->sb->block_size - 1) >> bits;
        if (first <= e4_ext_remove_to_end)
            err = e4_ext_range_remove(inode, u32(first), e4_ext_remove_to_end);
    }
    if (inode_sync_required(inode))
        e4_env_handle_sync(h);
    rw_sem_release_write(&ei->data_sem);
out:
    if (inode->link_count)
        e4_orphan_list_remove(h, inode);
    times_now(inode);
    e4_inode_mark_dirty(h, inode);
    e4_env_handle_stop(h, "e4_ext_size_truncate");
    return err;
}

int e4_ext_hole_punch(open_file* file, s64 offset, s64 length) {
    inode_record* inode = file->path.entry ? file->path.entry->inode : file->inode;
    e4_inode_mem* ei = e4_i(inode);
    file_mapping_record* m = inode->mapping;
    if (offset < 0 || length <= 0)
        return -einval;
    if (offset > inode->sb->max_file_size || length > inode->sb->max_file_size - offset)
        return -efbig;
    s64 size = inode_size_read(inode);
    if (offset >= size)
        return 0;
    // Past the end the hole reaches the end of the page holding the size.
    if (offset + length > size)
        length = size + page_size - (size & (page_size - 1)) - offset;
    s64 end = offset + length;
    // Every page the hole touches is written out and dropped: the partial ones are read again
    // from the zeroed blocks, the whole ones no longer map anything.
    s64 pages_from = offset & ~s64(page_size - 1);
    s64 pages_to = (end + page_size - 1) & ~s64(page_size - 1);
    if (int err = mapping_writeout_wait_range(m, pages_from, pages_to - 1))
        return err;
    // The writes just finished may wait for their conversion: done now, before the hole is
    // made, or the conversion would fill the hole again.
    e4_completed_io_run(inode);
    journal2_handle* h = e4_env_handle_start(inode, e4_page_credits(inode));
    if (is_err(h))
        return int(ptr_err(h));
    int err = e4_orphan_list_insert(h, inode);
    if (!err)
        err = range_edges_zero(inode, offset, end);
    if (!err) {
        u32 bits = inode->sb->block_bits;
        u64 first = (u64(offset) + inode->sb->block_size - 1) >> bits;
        u64 stop = u64(end) >> bits;
        if (stop > u64(e4_ext_remove_to_end) + 1)
            stop = u64(e4_ext_remove_to_end) + 1;
        mapping_truncate_range(m, pages_from, pages_to - 1);
        if (first < stop) {
            rw_sem_write(&ei->data_sem);
            e4_ext_cache_clear(inode);
            e4_env_prealloc_discard(inode);
            err = e4_ext_range_remove(inode, u32(first), u32(stop - 1));
            e4_ext_cache_clear(inode);
            e4_env_prealloc_discard(inode);
            rw_sem_release_write(&ei->data_sem);
        }
        if (inode_sync_required(inode))
            e4_env_handle_sync(h);
    }
    e4_orphan_list_remove(h, inode);
    times_now(inode);
    int dirty = e4_inode_mark_dirty(h, inode);
    int stop_err = e4_env_handle_stop(h, "e4_ext_hole_punch");
    if (!err)
        err = dirty ? dirty : stop_err;
    return err;
}

}  // namespace kern
