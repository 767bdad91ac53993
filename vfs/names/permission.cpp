// The permission checks every file operation uses: the generic owner/group/other test with
// access lists and capability overrides, and the full check around it (read-only and
// immutable refusals, the file system's own routine, device access, the security hook).
#include "base/vfs_security_hooks.h"
#include "core/identity/capability.h"
#include "core/identity/credentials.h"
#include "core/identity/group_list.h"
#include "core/identity/per_user.h"
#include "extfs/shared/posix_acl_check.h"
#include "vfs/objects/inode.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/superblock.h"
#include "sched/rcu/rcu.h"

namespace kern {

namespace {

// The access list's answer for the running task (self, with its credentials c): -11 when none
// applies (use the group bits).
int access_list_check(inode_record* inode, task_record* self, const credentials* c, int mask) {
    void* seen = __atomic_load_n(&inode->access_list, __ATOMIC_ACQUIRE);
    if (!seen)
        return -eagain;
    if (mask & may_not_block) {
        if (seen == access_list_not_cached())
            return -echild;
        return pacl_check_access_fast(c, inode, seen, mask & ~may_not_block);
    }
    if (seen != access_list_not_cached()) {
        // A published list never changes and is freed only after a grace period: read in
        // place, with neither the inode's lock nor a reference. The pointer read before the
        // section may be gone already, so the one read inside it is what is used.
        rcu_reader_enter_as(self);
        seen = __atomic_load_n(&inode->access_list, __ATOMIC_ACQUIRE);
        if (seen && seen != access_list_not_cached()) {
            int r = pacl_check_access_fast(c, inode, seen, mask);
            rcu_reader_exit_as(self);
            return r;
        }
        rcu_reader_exit_as(self);
        if (!seen)
            return -eagain;
    }
    spinlock_acquire(&inode->lock);
    void* list = inode->access_list;
    if (list == access_list_not_cached()) {
        spinlock_release(&inode->lock);
        if (inode->ops && inode->ops->get_access_list) {
            list = inode->ops->get_access_list(inode, 0x8000);
            if (is_err(list))
                return int(ptr_err(list));
            if (!list)
                return -eagain;
            int r = pacl_check_access_as(c, inode, list, mask);
            pacl_release(list);
            return r;
        }
        spinlock_acquire(&inode->lock);
        void* old = inode->access_list;
        inode->access_list = nullptr;
        spinlock_release(&inode->lock);
        if (old && old != access_list_not_cached())
            pacl_release(old);
        return -eagain;
    }
    if (!list) {
        spinlock_release(&inode->lock);
        return -eagain;
    }
    pacl_hold(list);
    spinlock_release(&inode->lock);
    int r = pacl_check_access_as(c, inode, list, mask);
    pacl_release(list);
    return r;
}

bool capable_initial(int cap) { return capability_check_in_ns(&initial_user_namespace, cap); }

}  // namespace

int inode_mode_permission(inode_record* inode, int mask) {
    task_record* self = current_task();
    const credentials* c = self->active_credentials;
    u32 mode = inode->mode;
    u32 bits;
    int want = mask & 7;
    if (c->fs_uid == inode->owner) {
        bits = mode >> 6;
    } else {
        if ((inode->sb && (inode->sb->flags & sb_posix_acl)) && (mode & 0x38)) {
            int r = access_list_check(inode, self, c, mask);
            if (r == -eacces)
                goto overrides;
            if (r != -eagain)
                return r;
        }
        bits = (inode->group == c->fs_gid || group_member(inode->group)) ? mode >> 3 : mode;
    }
    if ((bits & u32(want)) == u32(want))
        return 0;
overrides:
    if (mode_is_dir(inode->mode)) {
        if (capable_initial(capability_override_access))
            return 0;
        if (!(mask & may_write) && capable_initial(capability_override_read_search))
            return 0;
        return -eacces;
    }
    if (!(mask & may_exec) || (mode & 0x49)) {
        if (capable_initial(capability_override_access))
            return 0;
    }
    if (want == may_read && capable_initial(capability_override_read_search))
        return 0;
    return -eacces;
}

int inode_access_check(inode_record* inode, int mask) {
    if (mask & may_write) {
        u16 type = inode->mode & inode_mode_type_mask;
        if (inode->sb && (inode->sb->flags & sb_read_only) &&
            (type == inode_mode_directory || type == inode_mode_regular || type == inode_mode_link))
            return -erofs;
        if (inode->flags & inode_flag_immutable)
            return -eacces;
    }
    int r;
    if (__atomic_load_n(&inode->op_flags, __ATOMIC_RELAXED) & inode_op_default_permission) {
        r = inode_mode_permission(inode, mask);
    } else if (inode->ops && inode->ops->permission) {
        r = inode->ops->permission(inode, mask);
    } else {
        spinlock_acquire(&inode->lock);
        inode->op_flags |= inode_op_default_permission;
        spinlock_release(&inode->lock);
        r = inode_mode_permission(inode, mask);
    }
    if (r)
        return r;
    u16 type = inode->mode & inode_mode_type_mask;
    if ((type == inode_mode_char_device || type == inode_mode_block_device) && inode->device_number) {
        r = device_access_check(inode, mask);
        if (r)
            return r;
    }
    return sechook_inode_permission(inode, mask);
}

}  // namespace kern
