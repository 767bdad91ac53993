// Small rules on inode attributes that every file system shares: link counts with the
// superblock's count of inodes awaiting removal, owners of new inodes, special files, the
// synchronous-write test, the block map and the time stamps' granularity.
#include "base/log.h"
#include "core/identity/capability.h"
#include "core/identity/credentials.h"
#include "core/identity/per_user.h"
#include "core/log/warn.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {
// Keeps link counts, ownership, device operation tables and time stamps consistent for inodes,
// with no state of its own. The link-count functions report moves to or from zero through
// pending_add, so the superblock's pending_removal follows its inodes without links until
// inode_destroy takes them off. The two time updates get the time from inode_time_now, return
// early when nothing would change, and only then ask the mount for write access, store the stamps
// and mark the inode dirty. access_time_touch needs an inode with a superblock; file_times_update
// does not.
void pending_add(inode_record* inode, s32 d) {
    if (inode->sb)
        __atomic_fetch_add(&inode->sb->pending_removal, d, __ATOMIC_RELAXED);
}
}  // namespace

void inode_link_dec(inode_record* inode) {
    KERN_WARN_IF(inode->link_count == 0);
    if (--inode->link_count == 0)
        pending_add(inode, 1);
}

// A link given to an inode that had none takes it back out of the pending count; the warning fires
// because such an inode was already awaiting removal.
void inode_link_inc(inode_record* inode) {
    if (KERN_WARN_IF(inode->link_count == 0))
        pending_add(inode, -1);
    inode->link_count++;
}

void inode_link_clear(inode_record* inode) {
    // A second call finds zero and changes nothing, so one inode is not counted as pending twice.
    if (inode->link_count) {
        inode->link_count = 0;
        pending_add(inode, 1);
    }
}

// Going from 3 to 0 adds one pending removal, from 0 to 3 takes one away, and from 3 to 5 leaves
// the pending count alone.
void inode_link_set(inode_record* inode, u32 count) {
    if (count == 0) {
        inode_link_clear(inode);
        return;
    }
    if (inode->link_count == 0)
        pending_add(inode, -1);
    inode->link_count = count;
}

void inode_owner_init(inode_record* inode, const inode_record* dir, u16 mode) {
    const credentials* c = current_creds();
    inode->owner = c->fs_uid;
    if (dir && (dir->mode & mode_set_gid)) {
        inode->group = dir->group;
        // A new subdirectory also inherits the set-group bit, so the group rule carries on down
        // the tree; other new inodes take only the directory's group.
        if (mode_is_dir(mode))
            mode |= mode_set_gid;
    } else {
        inode->group = c->fs_gid;
    }
    inode->mode = mode;
}

bool inode_owner_or_privileged(const inode_record* inode) {
    if (current_creds()->fs_uid == inode->owner)
        return true;
    return capability_check_in_ns(&initial_user_namespace, capability_fowner);
}

void inode_special_init(inode_record* inode, u16 mode, u32 device) {
    inode->mode = mode;
    switch (mode & inode_mode_type_mask) {
    case inode_mode_char_device:
        inode->default_file_ops = char_device_file_ops;
        inode->device_number = device;
        break;
    case inode_mode_block_device:
        inode->default_file_ops = block_device_file_ops;
        inode->device_number = device;
        break;
    case inode_mode_fifo:
        inode->default_file_ops = fifo_file_ops;
        break;
    case inode_mode_socket:
        inode->default_file_ops = socket_file_ops;
        break;
    default:
        log_printf(KERN_DEBUG "inode_special_init: bogus mode (%o) for inode %s:%u\n", mode,
                   inode->sb ? inode->sb->id : "?", inode->number);
        break;
    }
}

int inode_sync_required(const inode_record* inode) {
    u32 sbf = inode->sb ? inode->sb->flags : 0;
    if ((sbf & sb_synchronous) || (inode->flags & inode_flag_sync))
        return 1;
    if (mode_is_dir(inode->mode) && ((sbf & sb_dir_sync) || (inode->flags & inode_flag_dir_sync)))
        return 1;
    return 0;
}

u32 inode_block_map(inode_record* inode, u32 block) {
    const file_mapping_operation_table* ops = inode->mapping->ops;
    return ops && ops->block_map ? u32(ops->block_map(inode->mapping, block)) : 0;
}

time_spec time_truncate(time_spec t, u32 granularity) {
    if (granularity == 1)
        return t;
    if (granularity >= 1000000000u)
        return {t.seconds, 0};
    // Rounds down: with a granularity of 1000000, 123456789 ns becomes 123000000. The granularity
    // must not be zero here.
    t.nanoseconds -= t.nanoseconds % s32(granularity);
    return t;
}

time_spec inode_time_now(const inode_record* inode) {
    return time_truncate(wall_time_coarse(), inode->sb ? inode->sb->time_granularity : 1);
}

}  // namespace kern

namespace kern {

namespace {
bool older(time_spec a, time_spec b) {
    return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanoseconds < b.nanoseconds);
}
bool same_time(time_spec a, time_spec b) { return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds; }
}  // namespace

void access_time_touch(const path_pair* path) {
    inode_record* inode = path->entry->inode;
    superblock_record* sb = inode->sb;
    bool dir = mode_is_dir(inode->mode);
    u32 mf = path->mount->flags;
    if ((inode->flags & inode_flag_no_atime) || (sb->flags & (sb_read_only | sb_no_atime)) ||
        ((sb->flags & sb_no_dir_atime) && dir) || (mf & mnt_no_atime) || ((mf & mnt_no_dir_atime) && dir))
        return;
    time_spec now = inode_time_now(inode);
    // With access at 1000 s and both other times at 900 s, a read at 2000 s changes nothing, while
    // one at 87400 s is a full day later and updates. A modify or change time equal to the access
    // time counts as changed.
    if (mf & mnt_relative_atime) {
        // Only when the file changed since it was last read, or once a day.
        bool changed = !older(inode->modify_time, inode->access_time) || !older(inode->change_time, inode->access_time);
        bool stale = s64(now.seconds) - s64(inode->access_time.seconds) >= 86400;
        if (!changed && !stale)
            return;
    }
    if (same_time(inode->access_time, now))
        return;
    // A nonzero result means write access was refused, and the read goes on without a new stamp.
    // Past this point mount_write_end must be called.
    if (mount_write_begin(path->mount))
        return;
    inode->access_time = now;
    inode_mark_dirty(inode, inode_dirty_sync);
    mount_write_end(path->mount);
}

void file_times_update(open_file* file) {
    inode_record* inode = file->path.entry->inode;
    if (inode->flags & inode_flag_no_cmtime)
        return;
    time_spec now = inode_time_now(inode);
    bool m = !same_time(inode->modify_time, now);
    bool c = !same_time(inode->change_time, now);
    bool v = inode->sb && (inode->sb->flags & sb_version_inodes);
    if (!m && !c && !v)
        return;
    if (file_mount_write_begin(file))
        return;
    if (v) {
        // The version goes up by a plain read and write of a 64-bit field, so the lock keeps two
        // writers from losing an increment.
        spinlock_guard g(&inode->lock);
        inode->version++;
    }
    if (m)
        inode->modify_time = now;
    if (c)
        inode->change_time = now;
    inode_mark_dirty(inode, inode_dirty_sync);
    file_mount_write_end(file);
}

// A file open for writing on a regular file or directory already has write access to its mount, so
// that access is only cloned. Special files took none at open and go through the full check. Both
// cases are ended by file_mount_write_end.
int file_mount_write_begin(open_file* f) {
    inode_record* inode = f->path.entry->inode;
    if ((f->mode & file_mode_write) && !mode_is_special(inode->mode))
        return mount_write_clone(f->path.mount);
    return mount_write_begin(f->path.mount);
}

void file_mount_write_end(open_file* f) { mount_write_end(f->path.mount); }

}  // namespace kern
