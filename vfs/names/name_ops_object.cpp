// Name-space operations at the object level: creating, linking, removing and renaming names
// in directories whose inode mutex the caller holds, on entries already looked up.
#include "vfs/names/name_ops.h"

#include "base/assertion.h"
#include "base/lib/string.h"
#include "base/vfs_name_hooks.h"
#include "base/vfs_security_hooks.h"
#include "core/identity/capability.h"
#include "core/identity/credentials.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/objects/direntry.h"
#include "vfs/files/file_open.h"
#include "vfs/objects/fs_event.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

constexpr int capability_mknod = 27;

void event_on_inode(inode_record* inode, u32 mask) { fs_event_dispatch(inode, mask, inode, 2, nullptr, 0); }
void event_created(inode_record* dir, direntry* entry, u32 mask) {
    fs_event_dispatch(dir, mask, entry->inode, 2, entry->name.name, 0);
}

bool inode_dead(const inode_record* i) { return i->flags & inode_flag_dead; }

}  // namespace

int obj_may_delete(inode_record* dir, direntry* victim, bool is_dir) {
    if (!victim->inode)
        return -enoent;
    KERN_ASSERT(victim->parent->inode == dir);
    if (int r = inode_access_check(dir, 0x3))
        return r;
    if (dir->flags & inode_flag_append)
        return -eperm;
    inode_record* v = victim->inode;
    if (dir->mode & 0x200) {
        u32 fsuid = current_creds()->fs_uid;
        if (v->owner != fsuid && dir->owner != fsuid && !capability_check(capability_fowner))
            return -eperm;
    }
    if (v->flags & (inode_flag_append | inode_flag_immutable | inode_flag_swap_file))
        return -eperm;
    if (is_dir) {
        if (!mode_is_dir(v->mode))
            return -enotdir;
        if (direntry_is_root(victim))
            return -ebusy;
    } else if (mode_is_dir(v->mode)) {
        return -eisdir;
    }
    if (inode_dead(dir))
        return -enoent;
    if (victim->flags & de_renamed_busy)
        return -ebusy;
    return 0;
}

int obj_mkdir(inode_record* dir, direntry* entry, u16 mode) {
    if (int r = obj_may_create(dir, entry))
        return r;
    if (!dir->ops || !dir->ops->mkdir)
        return -eperm;
    mode &= 0x3ff;
    if (int r = sechook_inode_mkdir(dir, entry, mode))
        return r;
    u32 max = dir->sb->max_links;
    if (max && dir->link_count >= max)
        return -emlink;
    int r = dir->ops->mkdir(dir, entry, mode);
    if (r == 0)
        event_created(dir, entry, 0x40000100);
    return r;
}

int obj_mknod(inode_record* dir, direntry* entry, u16 mode, u32 device) {
    if (int r = obj_may_create(dir, entry))
        return r;
    if ((mode & 0xb000) == 0x2000 && !capability_check(capability_mknod))
        return -eperm;
    if (!dir->ops || !dir->ops->mknod)
        return -eperm;
    if (int r = device_mknod_check(mode, device))
        return r;
    if (int r = sechook_inode_mknod(dir, entry, mode, device))
        return r;
    int r = dir->ops->mknod(dir, entry, mode, device);
    if (r == 0)
        event_created(dir, entry, 0x100);
    return r;
}

int obj_symlink(inode_record* dir, direntry* entry, const char* text) {
    if (int r = obj_may_create(dir, entry))
        return r;
    if (!dir->ops || !dir->ops->symlink)
        return -eperm;
    if (int r = sechook_inode_symlink(dir, entry, text))
        return r;
    int r = dir->ops->symlink(dir, entry, text);
    if (r == 0)
        event_created(dir, entry, 0x100);
    return r;
}

int obj_link(direntry* old, inode_record* dir, direntry* entry) {
    inode_record* inode = old->inode;
    if (!inode)
        return -enoent;
    if (int r = obj_may_create(dir, entry))
        return r;
    if (dir->sb != inode->sb)
        return -exdev;
    if (inode->flags & (inode_flag_append | inode_flag_immutable))
        return -eperm;
    if (!dir->ops || !dir->ops->link)
        return -eperm;
    if (mode_is_dir(inode->mode))
        return -eperm;
    if (int r = sechook_inode_link(old, dir, entry))
        return r;
    mutex_acquire(&inode->mutex);
    int r;
    u32 max = inode->sb->max_links;
    if (inode->link_count == 0)
        r = -enoent;
    else if (max && inode->link_count >= max)
        r = -emlink;
    else
        r = dir->ops->link(old, dir, entry);
    mutex_release(&inode->mutex);
    if (r == 0) {
        event_on_inode(inode, 0x4);
        event_created(dir, entry, 0x100);
    }
    return r;
}

int obj_unlink(inode_record* dir, direntry* entry) {
    if (int r = obj_may_delete(dir, entry, false))
        return r;
    if (!dir->ops || !dir->ops->unlink)
        return -eperm;
    inode_record* victim = entry->inode;
    mutex_acquire(&victim->mutex);
    int r;
    if (direntry_is_mountpoint(entry)) {
        r = -ebusy;
    } else if ((r = sechook_inode_unlink(dir, entry)) == 0 && (r = dir->ops->unlink(dir, entry)) == 0) {
        spinlock_guard g(&entry->lock);
        entry->flags |= de_cant_mount;
    }
    mutex_release(&victim->mutex);
    if (r == 0 && !(entry->flags & de_renamed_busy)) {
        event_on_inode(victim, 0x4);
        direntry_delete(entry);
    }
    return r;
}

int obj_rmdir(inode_record* dir, direntry* entry) {
    if (int r = obj_may_delete(dir, entry, true))
        return r;
    if (!dir->ops || !dir->ops->rmdir)
        return -eperm;
    direntry_hold(entry);
    inode_record* victim = entry->inode;
    mutex_acquire(&victim->mutex);
    int r;
    if (direntry_is_mountpoint(entry)) {
        r = -ebusy;
    } else if ((r = sechook_inode_rmdir(dir, entry)) == 0) {
        direntry_subtree_shrink(entry);
        r = dir->ops->rmdir(dir, entry);
        if (r == 0) {
            victim->flags |= inode_flag_dead;
            spinlock_guard g(&entry->lock);
            entry->flags |= de_cant_mount;
        }
    }
    mutex_release(&victim->mutex);
    direntry_put(entry);
    if (r == 0)
        direntry_delete(entry);
    return r;
}

int obj_rename(inode_record* old_dir, direntry* old_entry, inode_record* new_dir, direntry* new_entry) {
    inode_record* source = old_entry->inode;
    inode_record* target = new_entry->inode;
    if (source == target)
        return 0;
    bool is_dir = mode_is_dir(source->mode);
    if (int r = obj_may_delete(old_dir, old_entry, is_dir))
        return r;
    int r = target ? obj_may_delete(new_dir, new_entry, is_dir) : obj_may_create(new_dir, new_entry);
    if (r)
        return r;
    if (!old_dir->ops || !old_dir->ops->rename)
        return -eperm;
    // The moved-from event names the old name as it was before the move.
    u32 len = old_entry->name.length;
    char* old_name = static_cast<char*>(sized_alloc(len + 1, alloc_kernel));
    if (!old_name)
        return -enomem;
    memcpy(old_name, old_entry->name.name, len);
    old_name[len] = 0;
    if (is_dir && new_dir != old_dir && (r = inode_access_check(source, 0x2)) != 0) {
        object_free(old_name);
        return r;
    }
    if ((r = sechook_inode_rename(old_dir, old_entry, new_dir, new_entry)) != 0) {
        object_free(old_name);
        return r;
    }
    direntry_hold(new_entry);
    if (target)
        mutex_acquire(&target->mutex);
    bool moves_itself = new_dir->sb->type && (new_dir->sb->type->flags & 0x8000);
    if (direntry_is_mountpoint(old_entry) || direntry_is_mountpoint(new_entry)) {
        r = -ebusy;
    } else if (is_dir && !target && new_dir != old_dir && new_dir->sb->max_links &&
               new_dir->link_count >= new_dir->sb->max_links) {
        r = -emlink;
    } else {
        if (is_dir && target)
            direntry_subtree_shrink(new_entry);
        r = old_dir->ops->rename(old_dir, old_entry, new_dir, new_entry);
        if (r == 0) {
            if (target) {
                if (is_dir)
                    target->flags |= inode_flag_dead;
                spinlock_guard g(&new_entry->lock);
                new_entry->flags |= de_cant_mount;
            }
            if (!moves_itself)
                direntry_move(old_entry, new_entry);
        }
    }
    if (target)
        mutex_release(&target->mutex);
    direntry_put(new_entry);
    if (r == 0) {
        u32 cookie = fs_event_cookie_next();
        u32 dir_bit = is_dir ? 0x40000000 : 0;
        u32 from = 0x08000040 | dir_bit | (old_dir == new_dir ? 0x10000000 : 0);
        fs_event_dispatch(old_dir, from, old_dir, 2, old_name, cookie);
        fs_event_dispatch(new_dir, 0x08000080 | dir_bit, new_dir, 2, new_entry->name.name, cookie);
        if (target)
            event_on_inode(target, 0x4);
        event_on_inode(source, 0x800);
    }
    object_free(old_name);
    return r;
}

direntry* rename_lock_pair(direntry* p1, direntry* p2) {
    if (p1 == p2) {
        mutex_acquire(&p1->inode->mutex);
        return nullptr;
    }
    mutex_acquire(&p1->inode->sb->rename_mutex);
    if (direntry* child = direntry_ancestor(p2, p1)) {
        mutex_acquire(&p2->inode->mutex);
        mutex_acquire(&p1->inode->mutex);
        return child;
    }
    if (direntry* child = direntry_ancestor(p1, p2)) {
        mutex_acquire(&p1->inode->mutex);
        mutex_acquire(&p2->inode->mutex);
        return child;
    }
    mutex_acquire(&p1->inode->mutex);
    mutex_acquire(&p2->inode->mutex);
    return nullptr;
}

void rename_unlock_pair(direntry* p1, direntry* p2) {
    mutex_release(&p1->inode->mutex);
    if (p1 != p2) {
        mutex_release(&p2->inode->mutex);
        mutex_release(&p1->inode->sb->rename_mutex);
    }
}

void direntry_unhash_for_rmdir(direntry* entry) {
    direntry_subtree_shrink(entry);
    spinlock_guard g(&entry->lock);
    if (entry->count == 1)
        direntry_unhash_locked(entry);
}

}  // namespace kern
