// Mount crossings in locked mode: up to the parent mount, down through mounts stacked on an
// entry, and the managed entries (transit routines, mount points, automounts) of a lookup.
#include "base/assertion.h"
#include "core/process/task_record.h"
#include "vfs/names/path_walk.h"

namespace kern {

int path_follow_up(path_pair* path) {
    mount_lock_local();
    mount_record* m = mount_of(path->mount);
    mount_record* parent = m->parent;
    if (parent == m) {
        mount_unlock_local();
        return 0;
    }
    mount_hold(&parent->pub);
    direntry* point = direntry_hold(m->mountpoint);
    mount_unlock_local();
    direntry_put(path->entry);
    mount_release(path->mount);
    path->mount = &parent->pub;
    path->entry = point;
    return 1;
}

namespace {

// Moves a held path onto the mount stacked on its entry; false when there is none.
bool step_down(path_pair* path, bool drop_mount) {
    mount_public* top = mount_lookup_child_held(path);
    if (!top)
        return false;
    direntry_put(path->entry);
    if (drop_mount)
        mount_release(path->mount);
    path->mount = top;
    path->entry = direntry_hold(top->root);
    return true;
}

// 1 when the walk moved (or may go round again), 0 when nothing was mounted, or an error.
int follow_automount(path_pair* path, u32 flags, bool* mount_put) {
    direntry* e = path->entry;
    if (!e->ops || !e->ops->automount)
        return -eremote;
    if (!(flags & (lookup_parent | lookup_directory | lookup_open | lookup_create | lookup_automount)) && e->inode)
        return -eisdir;
    task_record* t = current_task();
    if (++t->link_total >= max_total_links)
        return -eloop;
    void* made = e->ops->automount(path);
    if (is_err(made)) {
        int err = int(ptr_err(made));
        if (err == -eisdir && (flags & lookup_parent))
            err = -eremote;
        return err;
    }
    if (!made)
        return 1;
    auto* m = static_cast<mount_public*>(made);
    if (!*mount_put) {
        mount_hold(path->mount);
        *mount_put = true;
    }
    int err = mount_finish_automount(m, path);
    if (err == -ebusy)
        return 1;
    if (err)
        return err;
    path_drop(path);
    path->mount = m;
    path->entry = direntry_hold(m->root);
    return 1;
}

}  // namespace

int walk_cross_managed(path_pair* path, u32 flags) {
    mount_public* start = path->mount;
    bool mount_put = false;
    int r = 0;
    for (;;) {
        direntry* e = path->entry;
        u32 f = __atomic_load_n(&e->flags, __ATOMIC_ACQUIRE);
        if (!(f & de_managed))
            break;
        if (f & de_manage_transit) {
            KERN_ASSERT(e->ops && e->ops->manage_transit);
            r = e->ops->manage_transit(e, false);
            if (r < 0)
                break;
        }
        if ((f & de_mounted) && step_down(path, mount_put)) {
            mount_put = true;
            continue;
        }
        if (f & de_need_automount) {
            r = follow_automount(path, flags, &mount_put);
            if (r > 0)
                continue;
            break;
        }
        break;
    }
    if (mount_put && path->mount == start)
        mount_release(path->mount);
    if (r == -eisdir || r >= 0)
        return mount_put ? 1 : 0;
    return r;
}

int path_follow_down(path_pair* path) {
    for (;;) {
        direntry* e = path->entry;
        u32 f = __atomic_load_n(&e->flags, __ATOMIC_ACQUIRE);
        if (!(f & de_managed))
            return 0;
        if (f & de_manage_transit) {
            KERN_ASSERT(e->ops && e->ops->manage_transit);
            int r = e->ops->manage_transit(e, false);
            if (r < 0)
                return r == -eisdir ? 0 : r;
        }
        if ((f & de_mounted) && step_down(path, true))
            continue;
        return 0;
    }
}

int path_follow_down_one(path_pair* path) { return step_down(path, true) ? 1 : 0; }

}  // namespace kern
