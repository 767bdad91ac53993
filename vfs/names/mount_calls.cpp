// The mount system calls on top of the mount records and trees: mount (new, remount, bind,
// propagation change, move), unmount, the root change, a subtree's root for internal users,
// and the replacement of an old root in every task.
#include "base/lib/string.h"
#include "base/user_copy.h"
#include "base/vfs_security_hooks.h"
#include "core/identity/capability.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "irq_time/time/seq_count.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_context.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/fs_type.h"
#include "vfs/names/mount_calls.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/superblock.h"
#include "x86/task/thread.h"

namespace kern {

namespace {

constexpr u32 ms_read_only = 0x1, ms_no_setid = 0x2, ms_no_dev = 0x4, ms_no_exec = 0x8, ms_remount = 0x20,
              ms_no_atime = 0x400, ms_no_dir_atime = 0x800, ms_bind = 0x1000, ms_move = 0x2000,
              ms_recursive = 0x4000, ms_silent = 0x8000, ms_unbindable = 0x20000, ms_private = 0x40000,
              ms_slave = 0x80000, ms_shared = 0x100000, ms_strict_atime = 0x1000000;
constexpr u32 ms_propagation = ms_unbindable | ms_private | ms_slave | ms_shared;
constexpr u32 mount_page = 4096;

bool admin() { return capability_check(capability_sys_admin); }

// A user string of at most a page (null stays null).
int copy_mount_string(const char* user, char** out) {
    *out = nullptr;
    if (!user)
        return 0;
    char* s = user_string_duplicate(user, mount_page);
    if (is_err(s))
        return int(ptr_err(s));
    *out = s;
    return 0;
}

// The option page: never read past a page or the end of user space; a fault ends the copy and
// the rest stays zero; nothing at all copied is -14.
int mount_options_copy_in(const void* user, char** out) {
    *out = nullptr;
    if (!user)
        return 0;
    uptr at = uptr(user);
    u32 limit = current_thread()->user_address_limit;
    u32 size = 0;
    if (at <= limit)
        size = (limit - at >= mount_page - 1) ? mount_page : limit - at + 1;
    if (!size)
        return -efault;
    char* page = static_cast<char*>(sized_alloc(mount_page, alloc_kernel | alloc_zero));
    if (!page)
        return -enomem;
    u32 left = copy_from_user_space(page, user, size);
    if (left == size) {
        object_free(page);
        return -efault;
    }
    *out = page;
    return 0;
}

// The source of a bind or a move looked up, and the destination's mount point locked.
int old_and_mount_point(path_pair* path, const char* old_name, path_pair* old) {
    if (!admin())
        return -eperm;
    if (!old_name || !*old_name)
        return -einval;
    if (int r = path_lookup_kernel(old_name, lookup_follow | lookup_automount, old))
        return r;
    int r = mount_lock_path(path);
    if (r)
        path_drop(old);
    return r;
}

int remount(path_pair* path, u32 flags, u32 mount_flags, char* data) {
    if (!admin())
        return -eperm;
    mount_record* m = mount_of(path->mount);
    if (!mount_in_current_ns(m) || path->entry != path->mount->root)
        return -einval;
    superblock_record* sb = path->mount->sb;
    if (int r = sechook_remount(sb, data))
        return r;
    rw_sem_write(&sb->umount_sem);
    int r;
    if (flags & ms_bind) {
        if (mount_flags & mnt_read_only) {
            r = mount_make_read_only(m);
        } else {
            mount_make_writable(m);
            r = 0;
        }
    } else {
        r = sb_remount(sb, flags, data, 0);
    }
    if (!r) {
        mount_write_lock();
        m->pub.flags = mount_flags | (m->pub.flags & mnt_propagation_kept);
        mount_write_unlock();
    }
    rw_sem_release_write(&sb->umount_sem);
    if (!r)
        mount_ns_touch(m->ns);
    return r;
}

int bind(path_pair* path, const char* old_name, bool recursive) {
    path_pair old;
    if (int r = old_and_mount_point(path, old_name, &old))
        return r;
    int r = 0;
    list_node gone = KERN_LIST_HEAD_INIT(gone);
    mount_record* om = mount_of(old.mount);
    if ((old.mount->flags & mnt_unbindable) || !mount_in_current_ns(mount_of(path->mount)) ||
        !mount_in_current_ns(om)) {
        r = -einval;
    } else {
        mount_record* copy = recursive ? mount_copy_tree(om, old.entry, 0) : mount_clone(om, old.entry, 0);
        if (!copy) {
            r = -enomem;
        } else if ((r = mount_graft(copy, path))) {
            mount_write_lock();
            mount_unmount_tree(copy, false, &gone);
            mount_write_unlock();
        }
    }
    mount_unlock_path(path);
    mount_release_list(&gone);
    path_drop(&old);
    return r;
}

int change_type(path_pair* path, u32 flags) {
    if (!admin())
        return -eperm;
    if (path->entry != path->mount->root)
        return -einval;
    u32 type = flags & ~(ms_recursive | ms_silent);
    if (!type || (type & ~ms_propagation) || (type & (type - 1)))
        return -einval;
    bool recursive = flags & ms_recursive;
    mount_record* m = mount_of(path->mount);
    rw_sem_write(&mount_namespace_sem);
    int r = 0;
    if (type == ms_shared)
        r = mount_group_ids_invent(m, recursive);
    if (!r) {
        mount_write_lock();
        for (mount_record* p = m; p; p = recursive ? mount_next_in_tree(p, m) : nullptr)
            mount_propagation_change(p, type);
        mount_write_unlock();
    }
    rw_sem_release_write(&mount_namespace_sem);
    return r;
}

bool tree_has_unbindable(mount_record* m) {
    for (mount_record* p = m; p; p = mount_next_in_tree(p, m))
        if (p->pub.flags & mnt_unbindable)
            return true;
    return false;
}

int move(path_pair* path, const char* old_name) {
    path_pair old;
    if (int r = old_and_mount_point(path, old_name, &old))
        return r;
    int r = 0;
    mount_record* om = mount_of(old.mount);
    mount_record* dest = mount_of(path->mount);
    if (!mount_in_current_ns(dest) || !mount_in_current_ns(om) ||
        (!direntry_is_root(path->entry) && !direntry_is_hashed(path->entry)))
        r = -einval;
    else if (old.entry != old.mount->root || om->parent == om)
        r = -einval;
    else if (mode_is_dir(path->entry->inode->mode) != mode_is_dir(old.entry->inode->mode))
        r = -einval;
    else if ((om->parent->pub.flags & mnt_shared) || ((dest->pub.flags & mnt_shared) && tree_has_unbindable(om)))
        r = -einval;
    if (!r) {
        for (mount_record* p = dest; p; p = p->parent == p ? nullptr : p->parent)
            if (p == om) {
                r = -eloop;
                break;
            }
    }
    if (!r) {
        path_pair parent_path;
        r = mount_attach_recursive(om, path, &parent_path);
        if (!r) {
            list_del_init(&om->expiry_link);
            path_drop(&parent_path);
        }
    }
    mount_unlock_path(path);
    path_drop(&old);
    return r;
}

int new_mount(path_pair* path, const char* type, u32 flags, u32 mount_flags, const char* device, char* data) {
    if (!type)
        return -einval;
    if (!admin())
        return -eperm;
    mount_public* m = fstype_mount_by_name(type, flags, device, data);
    if (is_err(m))
        return int(ptr_err(m));
    int r = mount_add(mount_of(m), path, mount_flags);
    if (r)
        mount_release(m);
    return r;
}

}  // namespace

int mount_core(const char* device, const char* dir_name, const char* type, u32 flags, char* data) {
    if ((flags & 0xffff0000u) == 0xc0ed0000u)
        flags &= 0xffff;
    if (!dir_name || !*dir_name || strnlen(dir_name, mount_page) == mount_page)
        return -einval;
    if (data)
        data[mount_page - 1] = 0;
    path_pair path;
    if (int r = path_lookup_kernel(dir_name, lookup_follow, &path))
        return r;
    int r = sechook_mount(device, &path, type, flags, data);
    if (r) {
        path_drop(&path);
        return r;
    }
    u32 mf = (flags & ms_no_atime) ? 0 : mnt_relative_atime;
    if (flags & ms_no_setid)
        mf |= mnt_no_setid;
    if (flags & ms_no_dev)
        mf |= mnt_no_dev;
    if (flags & ms_no_exec)
        mf |= mnt_no_exec;
    if (flags & ms_no_atime)
        mf |= mnt_no_atime;
    if (flags & ms_no_dir_atime)
        mf |= mnt_no_dir_atime;
    if (flags & ms_strict_atime)
        mf &= ~(mnt_relative_atime | mnt_no_atime);
    if (flags & ms_read_only)
        mf |= mnt_read_only;
    flags &= ~(ms_no_setid | ms_no_dev | ms_no_exec | ms_no_atime | ms_no_dir_atime | 0x200000 | ms_internal |
               ms_strict_atime | 0x20000000 | 0x40000000);
    if (flags & ms_remount)
        r = remount(&path, flags & ~ms_remount, mf, data);
    else if (flags & ms_bind)
        r = bind(&path, device, flags & ms_recursive);
    else if (flags & ms_propagation)
        r = change_type(&path, flags);
    else if (flags & ms_move)
        r = move(&path, device);
    else
        r = new_mount(&path, type, flags, mf, device, data);
    path_drop(&path);
    return r;
}

long mount_call(const char* user_device, const char* user_dir, const char* user_type, u32 flags, const void* user_data) {
    char *type = nullptr, *device = nullptr, *data = nullptr;
    int r = copy_mount_string(user_type, &type);
    if (r)
        return r;
    char* dir = user_name_fetch(user_dir);
    if (is_err(dir)) {
        object_free(type);
        return ptr_err(dir);
    }
    r = copy_mount_string(user_device, &device);
    if (!r)
        r = mount_options_copy_in(user_data, &data);
    if (!r)
        r = mount_core(device, dir, type, flags, data);
    object_free(data);
    object_free(device);
    path_name_free(dir);
    object_free(type);
    return r;
}

long umount_call(const char* user_name, int flags) {
    if (flags & ~0xf)
        return -einval;
    path_pair path;
    if (int r = user_path_lookup(descriptor_cwd, user_name, (flags & 0x8) ? 0 : lookup_follow, &path))
        return r;
    mount_record* m = mount_of(path.mount);
    int r = 0;
    if (path.entry != path.mount->root || !mount_in_current_ns(m))
        r = -einval;
    else if (!admin())
        r = -eperm;
    else if (!(r = sechook_umount(m, flags))) {
        path_pair root = {};
        if (fs_context* fs = current_task()->fs) {
            spinlock_guard g(&fs->lock);
            root = fs->root;
        }
        r = mount_umount(m, flags & 0x7, &root);
    }
    direntry_put(path.entry);
    mount_release_keep_mark(m);
    return r;
}

long umount_old_call(const char* user_name) { return umount_call(user_name, 0); }

namespace {

// Replaces old by fresh in one task's root and current directory; the number replaced.
u32 task_roots_replace(task_record* t, const path_pair* old_root, const path_pair* new_root) {
    // An exiting task still on the task list drops its context under this lock.
    spinlock_irqsave_guard g(&t->task_pointer_lock);
    fs_context* fs = t->fs;
    if (!fs)
        return 0;
    u32 n = 0;
    spinlock_acquire(&fs->lock);
    seq_write_begin(&fs->sequence);
    for (path_pair* p : {&fs->root, &fs->pwd}) {
        if (p->mount == old_root->mount && p->entry == old_root->entry) {
            path_hold(new_root);
            *p = *new_root;
            ++n;
        }
    }
    seq_write_end(&fs->sequence);
    spinlock_release(&fs->lock);
    return n;
}

}  // namespace

void fs_context_chroot_replace(const path_pair* old_root, const path_pair* new_root) {
    u32 replaced = 0;
    rwlock_read_acquire_irq(&task_list_lock);
    list_for_each_entry(leader, &all_tasks, task_record, all_tasks_link) {
        replaced += task_roots_replace(leader, old_root, new_root);
        list_for_each_entry(t, &leader->thread_group_link, task_record, thread_group_link)
            replaced += task_roots_replace(t, old_root, new_root);
    }
    rwlock_read_release_irq(&task_list_lock);
    // The old path's references go after the lock: a release may sleep.
    while (replaced--)
        path_drop(old_root);
}

namespace {

bool unlinked(const direntry* e) { return (e->flags & de_cant_mount) || (!direntry_is_root(e) && !direntry_is_hashed(e)); }

}  // namespace

long root_pivot_call(const char* user_new_root, const char* user_put_old) {
    if (!admin())
        return -eperm;
    path_pair fresh, old;
    if (int r = user_path_lookup(descriptor_cwd, user_new_root, lookup_follow | lookup_directory, &fresh))
        return r;
    if (int r = user_path_lookup(descriptor_cwd, user_put_old, lookup_follow | lookup_directory, &old)) {
        path_drop(&fresh);
        return r;
    }
    int r = sechook_pivot_root(&old, &fresh);
    fs_context* fs = current_task()->fs;
    path_pair root = {};
    if (!r) {
        spinlock_acquire(&fs->lock);
        root = fs->root;
        path_hold(&root);
        spinlock_release(&fs->lock);
        r = mount_lock_path(&old);
        if (r) {
            path_drop(&root);
            root = {};
        }
    }
    if (r) {
        path_drop(&old);
        path_drop(&fresh);
        return r;
    }
    mount_record* mn = mount_of(fresh.mount);
    mount_record* mo = mount_of(old.mount);
    mount_record* mr = mount_of(root.mount);
    if ((mo->pub.flags & mnt_shared) || (mn->parent->pub.flags & mnt_shared) || (mr->parent->pub.flags & mnt_shared))
        r = -einval;
    else if (!mount_in_current_ns(mr) || !mount_in_current_ns(mn))
        r = -einval;
    else if (unlinked(fresh.entry) || unlinked(old.entry))
        r = -enoent;
    else if (fresh.mount == root.mount || old.mount == root.mount)
        r = -ebusy;
    else if (root.entry != root.mount->root || mr->parent == mr)
        r = -einval;
    else if (fresh.entry != fresh.mount->root || mn->parent == mn)
        r = -einval;
    else if (!mount_is_reachable(mo, old.entry, &fresh))
        r = -einval;
    path_pair parent_path{}, root_parent{};
    if (!r) {
        mount_write_lock();
        mount_detach(mn, &parent_path);
        mount_detach(mr, &root_parent);
        mount_attach(mr, &old);
        mount_attach(mn, &root_parent);
        mount_ns_touch(mr->ns);
        mount_write_unlock();
        fs_context_chroot_replace(&root, &fresh);
    }
    mount_unlock_path(&old);
    if (!r) {
        path_drop(&root_parent);
        path_drop(&parent_path);
    }
    path_drop(&root);
    path_drop(&old);
    path_drop(&fresh);
    return r;
}

direntry* mount_subtree_root(mount_public* m, const char* name) {
    mount_ns_record* ns = mount_ns_create(m);
    if (is_err(ns))
        return reinterpret_cast<direntry*>(ns);
    path_pair p;
    int r = path_lookup_under_root(m->root, m, name, lookup_follow | lookup_automount, &p);
    mount_ns_put(ns);
    if (r)
        return err_ptr<direntry>(r);
    superblock_record* sb = p.mount->sb;
    __atomic_fetch_add(&sb->active, 1, __ATOMIC_ACQ_REL);
    mount_release(p.mount);
    rw_sem_write(&sb->umount_sem);
    return p.entry;
}

long fstype_query_call(int option, uptr a, uptr b) {
    switch (option) {
    case 1: {
        char* name = user_name_fetch(reinterpret_cast<const char*>(a));
        if (is_err(name))
            return ptr_err(name);
        int r = fstype_index_of(name);
        path_name_free(name);
        return r;
    }
    case 2: {
        char name[256];
        int r = fstype_name_at(u32(a), name, sizeof(name));
        if (r)
            return r == -efault ? -einval : r;
        u32 n = u32(strlen(name)) + 1;
        return copy_to_user_space(reinterpret_cast<void*>(b), name, n) ? -efault : 0;
    }
    case 3:
        return fstype_count();
    default:
        return -einval;
    }
}

}  // namespace kern
