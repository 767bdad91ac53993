// The orphan list: inodes being truncated or deleted while still open are chained from the
// superblock's last-orphan field through their deletion-time words, newest first, so that a
// crash leaves the next mount a list of work to finish. The in-memory list mirrors the chain.
//
//   superblock.last_orphan -> 14 -> 12 -> 0          in memory: orphans: 14, 12
#include "base/assertion.h"
#include "base/log.h"
#include "ext4/mount/e4_error.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_handle.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/inode/e4_inode_env.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_device_ioctl.h"

namespace kern {

int e4_orphan_list_insert(journal2_handle* h, inode_record* inode) {
    if (!e4_env_real_handle(h))
        return 0;
    e4_fs_info* fs = e4_sb(inode->sb);
    e4_inode_mem* ei = e4_i(inode);
    mutex_acquire(&fs->orphan_mutex);
    if (!list_empty(&ei->orphan_link)) {
        mutex_release(&fs->orphan_mutex);
        return 0;
    }
    KERN_ASSERT(mode_is_regular(inode->mode) || mode_is_dir(inode->mode) || mode_is_link(inode->mode) ||
                inode->link_count == 0);
    int err = E4_JNL_WRITE_ACCESS(h, fs->super_buffer);
    e4_inode_location loc{};
    if (!err)
        err = e4_inode_write_prepare(h, inode, &loc);
    if (!err) {
        // Already on the chain (a crash left it there and the walk is finishing it).
        if (ei->delete_time && ei->delete_time <= fs->disk->inodes_count) {
            buffer_release(loc.buffer);
        } else {
            ei->delete_time = fs->disk->last_orphan;
            fs->disk->last_orphan = inode->number;
            err = E4_JNL_DIRTY_SUPER(h, inode->sb);
            int e = e4_inode_to_disk(h, inode, &loc);
            buffer_release(loc.buffer);
            if (!err)
                err = e;
        }
    }
    if (!err)
        list_add(&ei->orphan_link, &fs->orphans);
    mutex_release(&fs->orphan_mutex);
    if (err)
        E4_ERROR_STD(inode->sb, err);
    return err;
}

int e4_orphan_list_remove(journal2_handle* h, inode_record* inode) {
    if (h && !e4_env_real_handle(h))
        return 0;
    e4_fs_info* fs = e4_sb(inode->sb);
    e4_inode_mem* ei = e4_i(inode);
    mutex_acquire(&fs->orphan_mutex);
    if (list_empty(&ei->orphan_link)) {
        mutex_release(&fs->orphan_mutex);
        return 0;
    }
    u32 next = ei->delete_time;
    // The one added just after this inode names it in its own link.
    list_node* prev_link = ei->orphan_link.prev;
    bool first = prev_link == &fs->orphans;
    list_del_init(&ei->orphan_link);
    int err = 0;
    if (h || !fs->journal) {
        e4_inode_location loc{};
        err = e4_inode_write_prepare(h, inode, &loc);
        if (!err) {
            if (first) {
                err = E4_JNL_WRITE_ACCESS(h, fs->super_buffer);
                if (!err) {
                    fs->disk->last_orphan = next;
                    err = E4_JNL_DIRTY_SUPER(h, inode->sb);
                }
            } else {
                e4_inode_mem* prev = container_of(prev_link, e4_inode_mem, orphan_link);
                e4_inode_location ploc{};
                err = e4_inode_write_prepare(h, &prev->vfs, &ploc);
                if (!err) {
                    prev->delete_time = next;
                    err = e4_inode_to_disk(h, &prev->vfs, &ploc);
                    buffer_release(ploc.buffer);
                }
            }
            ei->delete_time = 0;
            int e = e4_inode_to_disk(h, inode, &loc);
            buffer_release(loc.buffer);
            if (!err)
                err = e;
        }
    }
    mutex_release(&fs->orphan_mutex);
    if (err)
        E4_ERROR_STD(inode->sb, err);
    return err;
}

namespace {

// An inode the chain names, when it is one the walk may work on: allocated in its bitmap, read
// without error, unlinked or truncatable, naming a next orphan inside the volume.
inode_record* e4_orphan_inode_fetch(e4_fs_info* fs, u32 ino) {
    superblock_record* sb = fs->sb;
    if (ino > fs->disk->inodes_count) {
        e4_fs_warning(sb, "e4_orphan_inode_fetch", __LINE__, "bad orphan inode %u", ino);
        return err_ptr<inode_record>(-eio);
    }
    u32 group = (ino - 1) / fs->inodes_per_group;
    u32 bit = (ino - 1) % fs->inodes_per_group;
    block_buffer* bitmap = e4_inode_bitmap_read(fs, group);
    if (!bitmap) {
        e4_fs_warning(sb, "e4_orphan_inode_fetch", __LINE__, "inode bitmap error for orphan %u", ino);
        return err_ptr<inode_record>(-eio);
    }
    bool used = static_cast<const u8*>(buffer_address(bitmap))[bit / 8] & (1u << (bit % 8));
    buffer_release(bitmap);
    inode_record* inode = nullptr;
    if (used) {
        inode = e4_inode_get(sb, ino);
        if (is_err(inode))
            return inode;
        if ((inode->link_count == 0 || e4_truncate_allowed(inode)) &&
            e4_i(inode)->delete_time <= fs->disk->inodes_count)
            return inode;
    }
    e4_fs_warning(sb, "e4_orphan_inode_fetch", __LINE__, "bad orphan inode %u (bit %u %s, links %u, next %u)", ino, bit,
                  used ? "set" : "clear", inode ? inode->link_count : 0, inode ? e4_i(inode)->delete_time : 0);
    if (inode) {
        // Nothing is freed for an orphan that makes no sense.
        if (inode->link_count == 0)
            inode->blocks = 0;
        inode_put(inode);
    }
    return err_ptr<inode_record>(-eio);
}

}  // namespace

void e4_orphans_recover(e4_fs_info* fs) {
    e4_disk_superblock* d = fs->disk;
    superblock_record* sb = fs->sb;
    if (!d->last_orphan)
        return;
    if (block_device_is_read_only(fs->device)) {
        e4_log_message(sb, KERN_ERR, "write access unavailable, skipping orphan cleanup");
        return;
    }
    if (d->ro_compat_features & ~e4_feature_ro_compat_supported) {
        e4_log_message(sb, KERN_INFO, "Skipping orphan cleanup due to unknown ROCOMPAT features");
        return;
    }
    if (fs->mount_state & ext_state_errors) {
        e4_log_message(sb, KERN_INFO, "Errors on filesystem, clearing orphan list.");
        d->last_orphan = 0;
        return;
    }
    u32 saved_flags = sb->flags;
    if (sb->flags & sb_read_only) {
        e4_log_message(sb, KERN_INFO, "orphan cleanup on readonly fs");
        sb->flags &= ~sb_read_only;
    }
    fs->mount_state |= e4_state_orphan_fs;
    u32 deleted = 0, truncated = 0;
    // A chain that comes back to an inode already seen, or names a reserved inode, is
    // corrupt: the head is cleared rather than looping or touching the reserved ones.
    u32 count = d->inodes_count;
    u32* seen = static_cast<u32*>(sized_alloc((count / 32 + 1) * 4, alloc_kernel | alloc_zero));
    u32 steps = 0;
    while (d->last_orphan) {
        u32 ino = d->last_orphan;
        bool reserved = ino < fs->first_inode;
        bool repeat = seen && ino <= count && (seen[ino / 32] & (1u << (ino % 32)));
        if (reserved || repeat || ++steps > count) {
            e4_fs_warning(sb, "e4_orphans_recover", __LINE__, "bad orphan inode %u (%s), clearing the orphan list",
                          ino, reserved ? "reserved" : "chain loops");
            d->last_orphan = 0;
            break;
        }
        if (seen && ino <= count)
            seen[ino / 32] |= 1u << (ino % 32);
        inode_record* inode = e4_orphan_inode_fetch(fs, ino);
        if (is_err(inode)) {
            d->last_orphan = 0;
            break;
        }
        list_add(&e4_i(inode)->orphan_link, &fs->orphans);
        if (inode->link_count) {
            e4_log_message(sb, KERN_DEBUG, "truncating inode %u to %lld bytes", inode->number,
                           inode_size_read(inode));
            mutex_acquire(&inode->mutex);
            e4_size_truncate(inode);
            mutex_release(&inode->mutex);
            ++truncated;
        } else {
            e4_log_message(sb, KERN_DEBUG, "deleting unreferenced inode %u", inode->number);
            ++deleted;
        }
        inode_put(inode);
        // Every inode dropped here leaves the chain (its truncation or eviction takes it off):
        // one that does not would be met again.
        if (d->last_orphan == ino) {
            e4_fs_warning(sb, "e4_orphans_recover", __LINE__, "orphan inode %u stayed on the chain", ino);
            d->last_orphan = 0;
            break;
        }
    }
    object_free(seen);
    if (deleted)
        e4_log_message(sb, KERN_INFO, "%u orphan inode%s deleted", deleted, deleted == 1 ? "" : "s");
    if (truncated)
        e4_log_message(sb, KERN_INFO, "%u truncate%s cleaned up", truncated, truncated == 1 ? "" : "s");
    fs->mount_state &= u16(~e4_state_orphan_fs);
    sb->flags = saved_flags;
}

}  // namespace kern
