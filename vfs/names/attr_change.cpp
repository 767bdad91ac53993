// The rules of attribute changes: who may change what, the new-size limits, the copy into the
// inode, and the core every change goes through.
#include "vfs/names/attr_change.h"

#include "base/assertion.h"
#include "base//vfs_security_hooks.h"
#include "core/identity/capability.h"
#include "core/identity/credentials.h"
#include "core/identity/group_list.h"
#include "core/process/resource_limit.h"
#include "core/signals/signal.h"
#include "core/process/task_record.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_event.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/simple_fs.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {
bool in_group_or_capable(u32 group) {
    return group_member(group) || capability_check(capability_fsetid);
}
}  // namespace

int inode_new_size_check(inode_record* inode, s64 size) {
    if (size < 0)
        return -einval;
    if (size > inode_size_read(inode)) {
        u32 limit = resource_limit_current(limit_file_size);
        if (limit != limit_infinity && u64(size) > limit) {
            if (task_record* t = current_task())
                signal_send_private(25, t);
            return -efbig;
        }
        // Beyond the page cache's index range nothing can be cached.
        constexpr s64 cacheable = s64(0x100000000ll) << page_shift;
        s64 max = inode->sb ? inode->sb->max_file_size : cacheable;
        if (size > max || size > cacheable)
            return -efbig;
        return 0;
    }
    if (inode->flags & inode_flag_swap_file)
        return -etxtbsy;
    return 0;
}

int attr_change_allowed(inode_record* inode, attr_change_request* r) {
    if (r->valid & attr_size) {
        if (int err = inode_new_size_check(inode, r->size))
            return err;
    }
    if (r->valid & attr_force)
        return 0;
    u32 fsuid = current_creds()->fs_uid;
    if (r->valid & attr_owner) {
        if (!(fsuid == inode->owner && r->owner == inode->owner) && !capability_check(capability_chown))
            return -eperm;
    }
    if (r->valid & attr_group) {
        bool own = fsuid == inode->owner && (group_member(r->group) || r->group == inode->group);
        if (!own && !capability_check(capability_chown))
            return -eperm;
    }
    if (r->valid & attr_mode) {
        if (!inode_owner_or_privileged(inode))
            return -eperm;
        u32 group = (r->valid & attr_group) ? r->group : inode->group;
        if (!in_group_or_capable(group))
            r->mode &= u16(~mode_set_gid);
    }
    if (r->valid & (attr_atime_set | attr_mtime_set | attr_times_set)) {
        if (!inode_owner_or_privileged(inode))
            return -eperm;
    }
    return 0;
}

void attr_copy_to_inode(inode_record* inode, const attr_change_request* r) {
    u32 g = inode->sb ? inode->sb->time_granularity : 1;
    if (r->valid & attr_owner)
        inode->owner = r->owner;
    if (r->valid & attr_group)
        inode->group = r->group;
    if (r->valid & attr_atime)
        inode->access_time = time_truncate(r->access_time, g);
    if (r->valid & attr_mtime)
        inode->modify_time = time_truncate(r->modify_time, g);
    if (r->valid & attr_ctime)
        inode->change_time = time_truncate(r->change_time, g);
    if (r->valid & attr_mode) {
        u16 mode = r->mode;
        if (!in_group_or_capable(inode->group))
            mode &= u16(~mode_set_gid);
        inode->mode = mode;
    }
}

u32 attr_change_event_mask(const attr_change_request* r, bool directory) {
    u32 v = r->valid, mask = 0;
    if (v & (attr_owner | attr_group))
        mask |= 0x4;
    if (v & attr_size)
        mask |= 0x2;
    if ((v & (attr_atime | attr_mtime)) == (attr_atime | attr_mtime))
        mask |= 0x4;
    else if (v & attr_atime)
        mask |= 0x1;
    else if (v & attr_mtime)
        mask |= 0x2;
    if (v & attr_mode)
        mask |= 0x4;
    if (mask && directory)
        mask |= 0x40000000;
    return mask;
}

int attr_change_notify(direntry* entry, attr_change_request* r) {
    inode_record* inode = entry->inode;
    u32 v = r->valid;
    if ((v & (attr_mode | attr_owner | attr_group | attr_times_set)) &&
        (inode->flags & (inode_flag_append | inode_flag_immutable)))
        return -eperm;
    if ((v & attr_size) && r->size != inode_size_read(inode) && inode->sb && (inode->sb->flags & sb_version_inodes)) {
        spinlock_guard g(&inode->lock);
        inode->version++;
    }
    if ((v & attr_mode) && ((r->mode & mode_set_uid) || (r->mode & (mode_set_gid | mode_group_exec)) == (mode_set_gid | mode_group_exec)))
        inode->flags &= ~inode_flag_no_setid_check;
    time_spec now = inode_time_now(inode);
    r->change_time = now;
    if (!(v & attr_atime_set))
        r->access_time = now;
    if (!(v & attr_mtime_set))
        r->modify_time = now;
    if (v & attr_kill_priv) {
        r->valid &= ~attr_kill_priv;
        v = r->valid;
        if (int need = sechook_privilege_strip_needed(entry); need > 0) {
            if (int err = sechook_privilege_strip(entry))
                return err;
        } else if (need < 0) {
            return need;
        }
    }
    KERN_ASSERT(!((v & (attr_kill_suid | attr_kill_sgid)) && (v & attr_mode)));
    if ((v & attr_kill_suid) && (inode->mode & mode_set_uid)) {
        r->valid |= attr_mode;
        r->mode = inode->mode & u16(~mode_set_uid);
    }
    if (v & attr_kill_sgid) {
        u16 mode = (r->valid & attr_mode) ? r->mode : inode->mode;
        if ((mode & (mode_set_gid | mode_group_exec)) == (mode_set_gid | mode_group_exec)) {
            r->valid |= attr_mode;
            r->mode = mode & u16(~mode_set_gid);
        }
    }
    if (!(r->valid & ~(attr_kill_suid | attr_kill_sgid)))
        return 0;
    if (int err = sechook_inode_setattr(entry, r))
        return err;
    int err = inode->ops->setattr ? inode->ops->setattr(entry, r) : memfs_setattr(entry, r);
    if (err)
        return err;
    if (u32 mask = attr_change_event_mask(r, mode_is_dir(inode->mode))) {
        fs_event_parent_notify(nullptr, entry, mask);
        fs_event_dispatch(inode, mask, inode, fs_event_data_inode, nullptr, 0);
    }
    return 0;
}

}  // namespace kern
