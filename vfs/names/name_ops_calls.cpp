// The name-space system calls: copy the user's name, look the parent up, lock it, find or
// create the last component, take write access on the mount and call the object level.
#include "base/vfs_name_hooks.h"
#include "core/identity/capability.h"
#include "vfs/objects/direntry.h"
#include "vfs/files/file_open.h"
#include "vfs/objects/fs_context.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"
#include "vfs/names/name_ops.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

bool trailing_slash(const lookup_state* st) { return st->last.name[st->last.length] != 0; }

void release_created(direntry* entry, path_pair* path) {
    direntry_put(entry);
    mutex_release(&path->entry->inode->mutex);
    path_drop(path);
}

}  // namespace

int unlink_core(int dfd, const char* user_name) {
    lookup_state st{};
    char* name;
    if (int r = walk_user_parent(dfd, user_name, &st, &name))
        return r;
    int r = 0;
    if (st.last_type != last_normal) {
        r = -eisdir;
    } else {
        st.flags &= ~lookup_parent;
        inode_record* dir = st.path.entry->inode;
        mutex_acquire(&dir->mutex);
        direntry* e = lookup_last_in_walk(&st);
        inode_record* held = nullptr;
        if (is_err(e)) {
            r = int(ptr_err(e));
        } else {
            if (trailing_slash(&st))
                r = !e->inode ? -enoent : mode_is_dir(e->inode->mode) ? -eisdir : -enotdir;
            else if (!e->inode)
                r = -enoent;
            if (r == 0) {
                // The final reference of the file drops after the parent's mutex.
                held = e->inode;
                inode_hold(held);
                r = mount_write_begin(st.path.mount);
                if (r == 0) {
                    r = obj_unlink(dir, e);
                    mount_write_end(st.path.mount);
                }
            }
            direntry_put(e);
        }
        mutex_release(&dir->mutex);
        if (held)
            inode_put(held);
    }
    path_drop(&st.path);
    path_name_free(name);
    return r;
}

int rmdir_core(int dfd, const char* user_name) {
    lookup_state st{};
    char* name;
    if (int r = walk_user_parent(dfd, user_name, &st, &name))
        return r;
    int r = 0;
    switch (st.last_type) {
    case last_dot:
        r = -einval;
        break;
    case last_dotdot:
        r = -enotempty;
        break;
    case last_root:
        r = -ebusy;
        break;
    default:
        break;
    }
    if (r == 0) {
        st.flags &= ~lookup_parent;
        inode_record* dir = st.path.entry->inode;
        mutex_acquire(&dir->mutex);
        direntry* e = lookup_last_in_walk(&st);
        if (is_err(e)) {
            r = int(ptr_err(e));
        } else {
            if (!e->inode)
                r = -enoent;
            else if ((r = mount_write_begin(st.path.mount)) == 0) {
                r = obj_rmdir(dir, e);
                mount_write_end(st.path.mount);
            }
            direntry_put(e);
        }
        mutex_release(&dir->mutex);
    }
    path_drop(&st.path);
    path_name_free(name);
    return r;
}

direntry* create_prepare_kernel(int dfd, const char* name, path_pair* path_out, bool is_dir) {
    lookup_state st{};
    if (int r = walk_lookup(dfd, name, lookup_parent, &st))
        return err_ptr<direntry>(r);
    if (st.last_type != last_normal) {
        path_drop(&st.path);
        return err_ptr<direntry>(-eexist);
    }
    st.flags &= ~lookup_parent;
    st.flags |= lookup_create | lookup_exclusive;
    st.intent.flags = 0x80;
    inode_record* dir = st.path.entry->inode;
    mutex_acquire(&dir->mutex);
    direntry* e = lookup_last_in_walk(&st);
    int r = 0;
    if (is_err(e))
        r = int(ptr_err(e));
    else if (e->inode)
        r = -eexist;
    else if (!is_dir && trailing_slash(&st))
        r = -enoent;
    if (r) {
        if (!is_err(e))
            direntry_put(e);
        mutex_release(&dir->mutex);
        path_drop(&st.path);
        return err_ptr<direntry>(r);
    }
    *path_out = st.path;
    return e;
}

direntry* walk_user_create_prepare(int dfd, const char* user_name, path_pair* path_out, bool is_dir) {
    char* name = user_name_fetch(user_name);
    if (is_err(name))
        return err_ptr<direntry>(ptr_err(name));
    direntry* e = create_prepare_kernel(dfd, name, path_out, is_dir);
    path_name_free(name);
    return e;
}

long mknodat_call(int dfd, const char* user_name, u16 mode, u32 dev) {
    if (mode_is_dir(mode))
        return -eperm;
    path_pair path;
    direntry* e = walk_user_create_prepare(dfd, user_name, &path, false);
    if (is_err(e))
        return ptr_err(e);
    if (!(path.entry->sb->flags & sb_posix_acl))
        mode &= u16(~current_umask_get());
    int r = mknod_mode_type_check(mode);
    if (r == 0 && (r = mount_write_begin(path.mount)) == 0) {
        inode_record* dir = path.entry->inode;
        switch (mode & inode_mode_type_mask) {
        case 0:
        case inode_mode_regular:
            r = obj_create(dir, e, mode, nullptr);
            break;
        case inode_mode_char_device:
        case inode_mode_block_device:
            r = obj_mknod(dir, e, mode, device_number_from_user(dev));
            break;
        default:
            r = obj_mknod(dir, e, mode, 0);
            break;
        }
        mount_write_end(path.mount);
    }
    release_created(e, &path);
    return r;
}

long mknod_call(const char* name, u16 mode, u32 dev) { return mknodat_call(descriptor_cwd, name, mode, dev); }

long mkdirat_call(int dfd, const char* user_name, u16 mode) {
    path_pair path;
    direntry* e = walk_user_create_prepare(dfd, user_name, &path, true);
    if (is_err(e))
        return ptr_err(e);
    if (!(path.entry->sb->flags & sb_posix_acl))
        mode &= u16(~current_umask_get());
    int r = mount_write_begin(path.mount);
    if (r == 0) {
        r = obj_mkdir(path.entry->inode, e, mode);
        mount_write_end(path.mount);
    }
    release_created(e, &path);
    return r;
}

long mkdir_call(const char* name, u16 mode) { return mkdirat_call(descriptor_cwd, name, mode); }
long rmdir_call(const char* name) { return rmdir_core(descriptor_cwd, name); }

long unlinkat_call(int dfd, const char* name, u32 flags) {
    if (flags & ~0x200u)
        return -einval;
    return (flags & 0x200) ? rmdir_core(dfd, name) : unlink_core(dfd, name);
}

long unlink_call(const char* name) { return unlink_core(descriptor_cwd, name); }

long symlinkat_call(const char* user_text, int dfd, const char* user_name) {
    char* text = user_name_fetch(user_text);
    if (is_err(text))
        return ptr_err(text);
    path_pair path;
    direntry* e = walk_user_create_prepare(dfd, user_name, &path, false);
    long r;
    if (is_err(e)) {
        r = ptr_err(e);
    } else {
        r = mount_write_begin(path.mount);
        if (r == 0) {
            r = obj_symlink(path.entry->inode, e, text);
            mount_write_end(path.mount);
        }
        release_created(e, &path);
    }
    path_name_free(text);
    return r;
}

long symlink_call(const char* text, const char* name) { return symlinkat_call(text, descriptor_cwd, name); }

long linkat_call(int old_dfd, const char* old_name, int new_dfd, const char* new_name, u32 flags) {
    if (flags & ~(0x400u | 0x1000u))
        return -einval;
    u32 how = 0;
    if (flags & 0x1000) {
        if (!capability_check(capability_override_read_search))
            return -enoent;
        how |= lookup_empty;
    }
    if (flags & 0x400)
        how |= lookup_follow;
    path_pair old;
    if (int r = user_path_lookup(old_dfd, old_name, how, &old))
        return r;
    path_pair path;
    direntry* e = walk_user_create_prepare(new_dfd, new_name, &path, false);
    long r;
    if (is_err(e)) {
        r = ptr_err(e);
    } else {
        if (old.mount != path.mount) {
            r = -exdev;
        } else if ((r = mount_write_begin(path.mount)) == 0) {
            r = obj_link(old.entry, path.entry->inode, e);
            mount_write_end(path.mount);
        }
        release_created(e, &path);
    }
    path_drop(&old);
    return r;
}

long link_call(const char* old_name, const char* new_name) {
    return linkat_call(descriptor_cwd, old_name, descriptor_cwd, new_name, 0);
}

long renameat_call(int old_dfd, const char* old_user, int new_dfd, const char* new_user) {
    lookup_state os{}, ns{};
    char *old_name, *new_name;
    if (int r = walk_user_parent(old_dfd, old_user, &os, &old_name))
        return r;
    if (int r = walk_user_parent(new_dfd, new_user, &ns, &new_name)) {
        path_drop(&os.path);
        path_name_free(old_name);
        return r;
    }
    long r = 0;
    if (os.path.mount != ns.path.mount)
        r = -exdev;
    else if (os.last_type != last_normal || ns.last_type != last_normal)
        r = -ebusy;
    if (r == 0) {
        os.flags &= ~lookup_parent;
        ns.flags &= ~lookup_parent;
        ns.flags |= lookup_rename_target;
        direntry* trap = rename_lock_pair(ns.path.entry, os.path.entry);
        direntry* oe = lookup_last_in_walk(&os);
        direntry* ne = nullptr;
        if (is_err(oe)) {
            r = ptr_err(oe);
            oe = nullptr;
        } else if (!oe->inode) {
            r = -enoent;
        } else if (!mode_is_dir(oe->inode->mode) && (trailing_slash(&os) || trailing_slash(&ns))) {
            r = -enotdir;
        } else if (oe == trap) {
            r = -einval;  // the source is an ancestor of the new parent
        } else {
            ne = lookup_last_in_walk(&ns);
            if (is_err(ne)) {
                r = ptr_err(ne);
                ne = nullptr;
            } else if (ne == trap) {
                r = -enotempty;  // the target is an ancestor of the source's parent
            } else if ((r = mount_write_begin(os.path.mount)) == 0) {
                r = obj_rename(os.path.entry->inode, oe, ns.path.entry->inode, ne);
                mount_write_end(os.path.mount);
            }
        }
        if (ne)
            direntry_put(ne);
        if (oe)
            direntry_put(oe);
        rename_unlock_pair(ns.path.entry, os.path.entry);
    }
    path_drop(&ns.path);
    path_name_free(new_name);
    path_drop(&os.path);
    path_name_free(old_name);
    return r;
}

long rename_call(const char* old_name, const char* new_name) {
    return renameat_call(descriptor_cwd, old_name, descriptor_cwd, new_name);
}

}  // namespace kern
