// The least write-back of inodes, until the flusher exists: dirty state is recorded, and the
// synchronous paths really write (pages, the inode through its superblock, the file system's
// own sync), so that a sync or an unmount loses nothing.
#include "base/lib/list.h"
#include "vfs/block/block_device.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/superblock.h"

namespace kern {

void inode_mark_dirty(inode_record* inode, u32 bits) {
    superblock_record* sb = inode->sb;
    if ((bits & (inode_dirty_sync | inode_dirty_datasync)) && sb && sb->ops->dirty_inode)
        sb->ops->dirty_inode(inode, bits);
    __atomic_fetch_or(&inode->state, bits & inode_dirty_all, __ATOMIC_RELAXED);
}

int inode_write_now(inode_record* inode, int sync) {
    int err = inode->mapping ? (sync ? mapping_writeout_wait(inode->mapping) : mapping_writeout_start(inode->mapping)) : 0;
    u32 meta;
    {
        spinlock_guard g(&inode->lock);
        meta = inode->state & (inode_dirty_sync | inode_dirty_datasync);
        inode->state &= ~inode_dirty_all;
    }
    superblock_record* sb = inode->sb;
    if (meta && sb && sb->ops->write_inode) {
        int e = sb->ops->write_inode(inode, sync);
        if (!err)
            err = e;
    }
    return err;
}

int fs_sync_superblock(superblock_record* sb) {
    int err = 0;
    inode_record* previous = nullptr;
    spinlock_acquire(&inode_sb_list_lock);
    list_for_each_entry(i, &sb->inodes, inode_record, sb_link) {
        spinlock_acquire(&i->lock);
        bool skip = (i->state & (inode_state_new | inode_state_freeing | inode_state_will_free)) ||
                    (!(i->state & inode_dirty_all) && i->mapping->page_count == 0);
        if (skip) {
            spinlock_release(&i->lock);
            continue;
        }
        __atomic_fetch_add(&i->use_count, 1, __ATOMIC_ACQ_REL);
        spinlock_release(&i->lock);
        spinlock_release(&inode_sb_list_lock);
        // The reference keeps i on the list; the one before may go now.
        inode_put(previous);
        previous = i;
        int e = inode_write_now(i, 1);
        if (!err)
            err = e;
        spinlock_acquire(&inode_sb_list_lock);
    }
    spinlock_release(&inode_sb_list_lock);
    inode_put(previous);
    if (sb->ops->sync_fs) {
        int e = sb->ops->sync_fs(sb, 1);
        if (!err)
            err = e;
    }
    if (sb->block_device) {
        int e = block_device_sync(sb->block_device);
        if (!err)
            err = e;
    }
    return err;
}

int file_write_sync_if_needed(open_file* file, s64 pos, u32 count) {
    inode_record* inode = file->mapping->owner;
    if (!(file->status_flags & 0x1000) && !inode_sync_required(inode))
        return 0;
    if (int err = mapping_writeout_wait_range(file->mapping, pos, pos + count - 1))
        return err;
    return inode_write_now(inode, 1);
}

}  // namespace kern
