// The orphan list: inodes being truncated or deleted while still open are chained from the
// superblock's last-orphan field through their deletion-time words, newest first, so that a
// crash leaves the next mount a list of work to finish. The in-memory list mirrors the chain.
//
//   superblock.last_orphan -> 14 -> 12 -> 0          in memory: orphans: 14, 12
#include "base/assertion.h"
#include "base/log.h"
#include "extfs/ext3/e3_inode.h"
#include "vfs/block/block_buffer.h"

namespace kern {

int e3_orphan_list_insert(journal1_handle* h, inode_record* inode) {
    e3_fs_info* fs = e3_sb(inode->sb);
    e3_inode_mem* ei = e3_i(inode);
    mutex_acquire(&fs->orphan_mutex);
    if (!list_empty(&ei->orphan_link)) {
        mutex_release(&fs->orphan_mutex);
        return 0;
    }
    KERN_ASSERT(mode_is_regular(inode->mode) || mode_is_dir(inode->mode) || mode_is_link(inode->mode) ||
                inode->link_count == 0);
    int err = e3_jnl_write_access("e3_orphan_list_insert", h, fs->e2.sb_buffer);
    e3_inode_location loc{};
    if (!err)
        err = e3_inode_write_prepare(h, inode, &loc);
    if (!err) {
        ei->e2.delete_time = fs->e2.disk->last_orphan;
        fs->e2.disk->last_orphan = inode->number;
        err = e3_jnl_dirty_metadata("e3_orphan_list_insert", h, fs->e2.sb_buffer);
        int e = e3_inode_to_disk(h, inode, &loc);
        buffer_release(loc.buffer);
        if (!err)
            err = e;
    }
    if (!err)
        list_add(&ei->orphan_link, &fs->orphans);
    mutex_release(&fs->orphan_mutex);
    if (err)
        e3_error_std(fs, "e3_orphan_list_insert", err);
    return err;
}

int e3_orphan_list_remove(journal1_handle* h, inode_record* inode) {
    e3_fs_info* fs = e3_sb(inode->sb);
    e3_inode_mem* ei = e3_i(inode);
    mutex_acquire(&fs->orphan_mutex);
    if (list_empty(&ei->orphan_link)) {
        mutex_release(&fs->orphan_mutex);
        return 0;
    }
    u32 next = ei->e2.delete_time;
    // The one added just after this inode names it in its own link.
    list_node* prev_link = ei->orphan_link.prev;
    bool first = prev_link == &fs->orphans;
    list_del_init(&ei->orphan_link);
    int err = 0;
    if (h) {
        e3_inode_location loc{};
        err = e3_inode_write_prepare(h, inode, &loc);
        if (!err) {
            if (first) {
                err = e3_jnl_write_access("e3_orphan_list_remove", h, fs->e2.sb_buffer);
                if (!err) {
                    fs->e2.disk->last_orphan = next;
                    err = e3_jnl_dirty_metadata("e3_orphan_list_remove", h, fs->e2.sb_buffer);
                }
            } else {
                e3_inode_mem* prev = container_of(prev_link, e3_inode_mem, orphan_link);
                inode_record* pi = &prev->e2.vfs;
                e3_inode_location ploc{};
                err = e3_inode_write_prepare(h, pi, &ploc);
                if (!err) {
                    prev->e2.delete_time = next;
                    err = e3_inode_to_disk(h, pi, &ploc);
                    buffer_release(ploc.buffer);
                }
            }
            ei->e2.delete_time = 0;
            int e = e3_inode_to_disk(h, inode, &loc);
            buffer_release(loc.buffer);
            if (!err)
                err = e;
        }
    }
    mutex_release(&fs->orphan_mutex);
    if (err)
        e3_error_std(fs, "e3_orphan_list_remove", err);
    return err;
}

}  // namespace kern
