// Mount trees and name spaces: adding and grafting mounts, copying and unmounting whole trees,
// expiry, busy tests, and the name spaces themselves (creation, copy at process creation,
// release). The mount calls that need path lookups build on these.
#include "base/assertion.h"
#include "core/log/warn.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_context.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

}  // namespace

namespace {

// Clones src's children (and theirs) below dst, the clone of src; false on allocation failure.
bool copy_children(mount_record* src, mount_record* dst, mount_record* top, direntry* under, u32 flags) {
    list_for_each_entry(child, &src->children, mount_record, child_link) {
        // Tested for the direct children of the top mount only, as the recursion passes null.
        // Copying from /a keeps a child mounted at /a/b and drops one at /c.
        if (under && !direntry_is_subdir(child->mountpoint, under))
            continue;
        if (!(flags & clone_copy_all) && (child->pub.flags & mnt_unbindable))
            continue;  // with its subtree
        mount_record* c = mount_clone(child, child->pub.root, flags);
        if (!c)
            return false;
        // The clones form a ring through ns_link with top as a member and no separate head;
        // mount_iterate and mount_ns_copy build on that.
        list_add_tail(&c->ns_link, &top->ns_link);
        path_pair at = {&dst->pub, child->mountpoint};
        mount_write_lock();
        mount_attach(c, &at);
        mount_write_unlock();
        // On failure the clones made so far stay attached below top, where mount_copy_tree finds
        // them for its teardown.
        if (!copy_children(child, c, top, nullptr, flags))
            return false;
    }
    return true;
}

}  // namespace

// Null stands for a refused unbindable mount as well as for a failed clone; callers that pass
// clone_copy_all can only meet the second.
mount_record* mount_copy_tree(mount_record* m, direntry* entry, u32 flags) {
    if (!(flags & clone_copy_all) && (m->pub.flags & mnt_unbindable))
        return nullptr;
    mount_record* top = mount_clone(m, entry, flags);
    if (!top)
        return nullptr;
    // No reference is taken on the mountpoint here. mount_release_list puts one only for a mount
    // whose parent is another mount.
    top->mountpoint = m->mountpoint;
    if (!copy_children(m, top, top, entry, flags)) {
        list_node gone = KERN_LIST_HEAD_INIT(gone);
        mount_write_lock();
        mount_unmount_tree(top, false, &gone);
        mount_write_unlock();
        mount_release_list(&gone);
        return nullptr;
    }
    return top;
}

// Takes the tree apart but drops no references: parent and mountpoint stay set until the caller,
// having released the mount write lock, hands the list to mount_release_list.
void mount_unmount_tree(mount_record* m, bool propagate, list_node* list) {
    list_node tmp = KERN_LIST_HEAD_INIT(tmp);
    for (mount_record* p = m; p; p = mount_next_in_tree(p, m)) {
        list_del_init(&p->hash_link);
        list_add_tail(&p->hash_link, &tmp);
    }
    // Has to come before the loop below, because it finds the receivers through parents and peer
    // links that are still intact. The childless copies it finds are moved into tmp and so
    // detached by the same loop.
    if (propagate)
        mount_propagate_umount(&tmp);
    list_for_each_entry(p, &tmp, mount_record, hash_link) {
        list_del_init(&p->expiry_link);
        list_del_init(&p->ns_link);
        if (p->ns) {
            if (p->ns->event != mount_event_counter)
                mount_ns_touch(p->ns);
            // Undoes the increment made when the mount joined its name space, and so must happen
            // before ns is cleared.
            __atomic_fetch_sub(&p->longterm, 1, __ATOMIC_ACQ_REL);
        }
        p->ns = nullptr;
        list_del_init(&p->child_link);
        if (p->parent != p) {
            // The detached child keeps its reference on the parent until mount_release_list.
            // Counting it as a ghost lets the busy test ignore it: a parent with 3 references and
            // 1 ghost counts as 2.
            p->parent->ghosts++;
            mount_reset_mounted(p->mountpoint);
        }
        // This type is none of the three that mount_propagation_change compares with, so the mount
        // leaves its peer group, hands its slaves on, and ends with no master and no unbindable
        // flag.
        mount_propagation_change(p, 0x40000);
    }
    list_splice_tail_init(&tmp, list);
}

void mount_release_list(list_node* list) {
    while (!list_empty(list)) {
        mount_record* m = list_first_entry(list, mount_record, hash_link);
        list_del_init(&m->hash_link);
        if (m->parent != m) {
            mount_write_lock();
            mount_record* parent = m->parent;
            direntry* mp = m->mountpoint;
            // The old parent and mountpoint are saved first, then the mount is made its own
            // parent, so that nobody reaches them through it once their references are dropped
            // outside the lock.
            m->parent = m;
            m->mountpoint = m->pub.root;
            parent->ghosts--;
            mount_write_unlock();
            direntry_put(mp);
            mount_release(&parent->pub);
        }
        mount_release(&m->pub);
    }
}

int mount_attach_recursive(mount_record* m, path_pair* path, path_pair* parent_path) {
    mount_record* dest = mount_of(path->mount);
    bool shared = dest->pub.flags & mnt_shared;
    if (shared) {
        if (int err = mount_group_ids_invent(m, true))
            return err;
    }
    list_node copies = KERN_LIST_HEAD_INIT(copies);
    // The copies are made before anything is attached, so a failure leaves the target as it was.
    // mount_propagate then disposes of its own copies, and only the new group ids are left to take
    // back.
    if (int err = mount_propagate(dest, path->entry, m, &copies)) {
        if (shared)
            mount_group_ids_cleanup(m, nullptr);
        return err;
    }
    mount_write_lock();
    if (shared)
        for (mount_record* p = m; p; p = mount_next_in_tree(p, m))
            p->pub.flags |= mnt_shared;
    // With a parent_path this is a move: the tree is detached from its old place and attached at
    // the new one under a single hold of the lock. Without it the tree is new and still has to be
    // committed.
    if (parent_path) {
        mount_detach(m, parent_path);
        mount_attach(m, path);
        mount_ns_touch(m->ns);
    } else {
        mount_set_mountpoint(dest, path->entry, m);
        mount_commit_tree(m);
    }
    // The receivers' copies join their namespaces with the mount itself.
    while (!list_empty(&copies)) {
        mount_record* copy = list_first_entry(&copies, mount_record, hash_link);
        list_del_init(&copy->hash_link);
        mount_commit_tree(copy);
    }
    mount_write_unlock();
    return 0;
}

int mount_graft(mount_record* m, path_pair* path) {
    if (m->pub.sb->flags & sb_no_user_mount)
        return -einval;
    bool dir_here = path->entry->inode && mode_is_dir(path->entry->inode->mode);
    bool dir_root = m->pub.root->inode && mode_is_dir(m->pub.root->inode->mode);
    // A directory goes only on a directory and a non-directory only on a non-directory. An entry
    // without an inode counts as a non-directory.
    if (dir_here != dir_root)
        return -enotdir;
    // An unhashed entry can no longer be found by name, so it is refused unless it is a root
    // entry.
    if ((path->entry->flags & de_cant_mount) || (!direntry_is_root(path->entry) && !direntry_is_hashed(path->entry)))
        return -enoent;
    return mount_attach_recursive(m, path, nullptr);
}

int mount_add(mount_record* m, path_pair* path, u32 flags) {
    // mount_finish_automount passes on the flags of the mount below, which may be shared. That
    // state must come from mount_attach_recursive, which also sets up the group ids.
    flags &= ~(mnt_shared | mnt_write_hold | mnt_internal);
    if (int err = mount_lock_path(path))
        return err;
    int err = 0;
    mount_record* here = mount_of(path->mount);
    if (!(flags & mnt_shrinkable) && !mount_in_current_ns(here))
        err = -einval;
    else if (here->pub.sb == m->pub.sb && here->pub.root == path->entry)
        err = -ebusy;
    else if (m->pub.root->inode && mode_is_link(m->pub.root->inode->mode))
        err = -einval;
    if (!err) {
        // Stored before the graft, since attaching may add mnt_shared and a later assignment would
        // wipe it out.
        m->pub.flags = flags;
        err = mount_graft(m, path);
    }
    mount_unlock_path(path);
    return err;
}

void mount_expiry_set(mount_record* m, list_node* expiry_list) {
    rw_sem_write(&mount_namespace_sem);
    // mount_expire_marked walks the expiry lists under these same two locks.
    mount_write_lock();
    list_add_tail(&m->expiry_link, expiry_list);
    mount_write_unlock();
    rw_sem_release_write(&mount_namespace_sem);
}

void mount_expire_marked(list_node* expiry_list) {
    list_node graveyard = KERN_LIST_HEAD_INIT(graveyard);
    list_node gone = KERN_LIST_HEAD_INIT(gone);
    rw_sem_write(&mount_namespace_sem);
    mount_write_lock();
    list_for_each_entry_safe(m, tmp, expiry_list, mount_record, expiry_link) {
        bool was_marked = __atomic_exchange_n(&m->expiry_mark, 1u, __ATOMIC_ACQ_REL);
        // A mount goes only if its mark was already set before this run and nothing but the tree
        // refers to it. One marked here for the first time stays at least until the next run.
        if (!was_marked || mount_propagation_busy(m, 1))
            continue;
        list_move(&m->expiry_link, &graveyard);
    }
    while (!list_empty(&graveyard)) {
        mount_record* m = list_first_entry(&graveyard, mount_record, expiry_link);
        mount_ns_touch(m->ns);
        // Also unlinks expiry_link, which takes the mount off the graveyard; the loop ends because
        // of that.
        mount_unmount_tree(m, true, &gone);
    }
    mount_write_unlock();
    rw_sem_release_write(&mount_namespace_sem);
    mount_release_list(&gone);
}

int mount_finish_automount(mount_public* pm, path_pair* path) {
    mount_record* m = mount_of(pm);
    // The caller hands over two references. Success drops one and leaves the other to the tree,
    // while each failure path drops both.
    KERN_ASSERT(mount_count(m) >= 2);
    if (path->mount->sb == pm->sb && path->mount->root == path->entry) {
        mount_release(pm);
        mount_release(pm);
        return -eloop;
    }
    int err = mount_add(m, path, path->mount->flags | mnt_shrinkable);
    if (err) {
        rw_sem_write(&mount_namespace_sem);
        // The mount may already be on an expiry list, which must not keep pointing at it after the
        // last reference goes.
        list_del_init(&m->expiry_link);
        rw_sem_release_write(&mount_namespace_sem);
        mount_release(pm);
        mount_release(pm);
        return err;
    }
    mount_release(pm);
    return 0;
}

bool mount_may_unmount(mount_public* pm) {
    rw_sem_read(&mount_namespace_sem);
    mount_write_lock();
    // Two references are allowed: the caller's and the tree's own.
    bool ok = !mount_propagation_busy(mount_of(pm), 2);
    mount_write_unlock();
    rw_sem_release_read(&mount_namespace_sem);
    return ok;
}

bool mount_may_unmount_tree(mount_public* pm) {
    KERN_ASSERT(pm);
    mount_record* m = mount_of(pm);
    s32 sum = 0, n = 0;
    mount_write_lock();
    for (mount_record* p = m; p; p = mount_next_in_tree(p, m)) {
        sum += mount_count(p);
        n++;
    }
    mount_write_unlock();
    // An idle tree of n mounts has n references of its own, n - 1 held by children on their
    // parents, and the caller's one. For 3 mounts that is 3 + 2 + 1 = 6, so a sum of 7 means
    // somebody is using the tree.
    return sum <= 2 * n;
}

mount_public* mount_collect(const path_pair* path) {
    rw_sem_write(&mount_namespace_sem);
    mount_record* m = mount_copy_tree(mount_of(path->mount), path->entry, clone_copy_all | clone_private);
    rw_sem_release_write(&mount_namespace_sem);
    return m ? &m->pub : nullptr;
}

void mount_collected_drop(mount_public* pm) {
    list_node gone = KERN_LIST_HEAD_INIT(gone);
    rw_sem_write(&mount_namespace_sem);
    mount_write_lock();
    mount_unmount_tree(mount_of(pm), false, &gone);
    mount_write_unlock();
    rw_sem_release_write(&mount_namespace_sem);
    mount_release_list(&gone);
}

// The first non-zero result stops the walk and is returned. The starting mount is visited
// separately because the loop skips it. The ring must have no list head in it, as in a tree from
// mount_collect; a name space's head would be taken for a mount.
int mount_iterate(int (*fn)(mount_public* m, void* arg), void* arg, mount_record* m) {
    if (int r = fn(&m->pub, arg))
        return r;
    list_for_each_entry(p, &m->ns_link, mount_record, ns_link)
        if (int r = fn(&p->pub, arg))
            return r;
    return 0;
}

namespace {

mount_ns_record* ns_alloc() {
    auto* ns = static_cast<mount_ns_record*>(sized_alloc(sizeof(mount_ns_record), alloc_kernel | alloc_zero));
    if (!ns)
        return err_ptr<mount_ns_record>(-enomem);
    ns->count = 1;
    list_init(&ns->mounts);
    wait_head_init(&ns->poll_wait);
    ns->event = 0;
    return ns;
}

}  // namespace

// Takes over the caller's reference: it is released on failure, and otherwise belongs to the name
// space until the final mount_ns_put.
mount_ns_record* mount_ns_create(mount_public* pm) {
    mount_ns_record* ns = ns_alloc();
    if (is_err(ns)) {
        mount_release(pm);
        return ns;
    }
    mount_record* m = mount_of(pm);
    m->ns = ns;
    __atomic_fetch_add(&m->longterm, 1, __ATOMIC_ACQ_REL);
    ns->root = m;
    list_add(&m->ns_link, &ns->mounts);
    return ns;
}

void mount_ns_get(mount_ns_record* ns) {
    if (ns)
        __atomic_fetch_add(&ns->count, 1, __ATOMIC_RELAXED);
}

void mount_ns_put(mount_ns_record* ns) {
    if (!ns || __atomic_sub_fetch(&ns->count, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    list_node gone = KERN_LIST_HEAD_INIT(gone);
    rw_sem_write(&mount_namespace_sem);
    mount_write_lock();
    mount_unmount_tree(ns->root, false, &gone);
    mount_write_unlock();
    rw_sem_release_write(&mount_namespace_sem);
    mount_release_list(&gone);
    // Freed last, since mount_unmount_tree still reaches the record through the ns pointer of its
    // mounts.
    object_free(ns);
}

mount_ns_record* mount_ns_copy(u32 flags, mount_ns_record* ns, fs_context* fs) {
    // The first name space comes with the root mount; before it, there is nothing to copy.
    if (!ns)
        return err_ptr<mount_ns_record>(-einval);
    // When the name space is shared this reference goes to the caller. When it is copied, it keeps
    // the old one alive meanwhile, and each later exit puts it.
    mount_ns_get(ns);
    if (!(flags & 0x20000))
        return ns;
    mount_ns_record* fresh = ns_alloc();
    if (is_err(fresh)) {
        mount_ns_put(ns);
        return fresh;
    }
    rw_sem_write(&mount_namespace_sem);
    mount_record* copy = mount_copy_tree(ns->root, ns->root->pub.root, clone_copy_all | clone_copy_expiry);
    if (!copy) {
        rw_sem_release_write(&mount_namespace_sem);
        // The new record has no root yet, so it is freed directly; mount_ns_put would try to
        // unmount a tree.
        object_free(fresh);
        mount_ns_put(ns);
        return err_ptr<mount_ns_record>(-enomem);
    }
    fresh->root = copy;
    // The list head is inserted into the ring of clones, just before copy, so the new name space's
    // list begins with its root mount.
    list_add_tail(&fresh->mounts, &copy->ns_link);
    mount_public* old_root = nullptr;
    mount_public* old_pwd = nullptr;
    mount_record* p = ns->root;
    mount_record* q = copy;
    // With clone_copy_all no unbindable mount is left out, so both trees have the same shape and
    // walking them in step pairs each mount with its copy.
    while (p && q) {
        q->ns = fresh;
        __atomic_fetch_add(&q->longterm, 1, __ATOMIC_ACQ_REL);
        if (fs) {
            if (fs->root.mount == &p->pub) {
                // Kept aside so that the old references are dropped only after the semaphore is
                // released. Root and working directory each hold their own, even on the same
                // mount.
                old_root = fs->root.mount;
                fs->root.mount = mount_hold(&q->pub);
                mount_make_longterm(&q->pub);
            }
            if (fs->pwd.mount == &p->pub) {
                old_pwd = fs->pwd.mount;
                fs->pwd.mount = mount_hold(&q->pub);
                mount_make_longterm(&q->pub);
            }
        }
        p = mount_next_in_tree(p, ns->root);
        q = mount_next_in_tree(q, copy);
    }
    rw_sem_release_write(&mount_namespace_sem);
    if (old_root) {
        mount_make_shortterm(old_root);
        mount_release(old_root);
    }
    if (old_pwd) {
        mount_make_shortterm(old_pwd);
        mount_release(old_pwd);
    }
    mount_ns_put(ns);
    return fresh;
}

bool mount_in_current_ns(const mount_record* m) {
    // Name spaces reach tasks through their namespace set; a mount outside any name space
    // (detached, internal) is outside the caller's too.
    return m->ns != nullptr;
}

int mount_umount(mount_record* m, int flags, const path_pair* task_root) {
    if (flags & ~0xf)
        return -einval;
    bool is_root = task_root && task_root->mount == &m->pub;
    if (flags & 0x4) {
        if (is_root || (flags & 0x3))
            return -einval;
        mount_write_lock();
        // The caller's reference and the tree's own.
        if (mount_count(m) != 2) {
            mount_write_unlock();
            return -ebusy;
        }
        mount_write_unlock();
        // The first such call only sets the mark and returns -eagain; a later one that finds it
        // still set goes on to unmount.
        if (!__atomic_exchange_n(&m->expiry_mark, 1u, __ATOMIC_ACQ_REL))
            return -eagain;
    }
    superblock_record* sb = m->pub.sb;
    if ((flags & 0x1) && sb->ops->umount_begin)
        sb->ops->umount_begin(sb);
    // The task's own root is not detached without flag 0x2. Its superblock is made read-only
    // instead, and the result of that remount is returned.
    if (is_root && !(flags & 0x2)) {
        rw_sem_write(&sb->umount_sem);
        int err = 0;
        if (!(sb->flags & sb_read_only))
            err = sb_remount(sb, sb_read_only, nullptr, 0);
        rw_sem_release_write(&sb->umount_sem);
        return err;
    }
    list_node gone = KERN_LIST_HEAD_INIT(gone);
    rw_sem_write(&mount_namespace_sem);
    mount_write_lock();
    // Advanced before any unmount so that the name space's stored event differs from the counter
    // and mount_unmount_tree touches it.
    __atomic_add_fetch(&mount_event_counter, 1, __ATOMIC_RELAXED);
    int err = 0;
    if (!(flags & 0x2)) {
        // Shrinkable submounts that nobody uses go first.
        for (bool again = true; again;) {
            again = false;
            for (mount_record* p = mount_next_in_tree(m, m); p; p = mount_next_in_tree(p, m)) {
                if ((p->pub.flags & mnt_shrinkable) && list_empty(&p->children) && mount_count(p) <= 1) {
                    mount_unmount_tree(p, true, &gone);
                    // The mount just removed is no longer a valid place to continue from, so the
                    // walk starts again at m.
                    again = true;
                    break;
                }
            }
        }
        // Submounts removed above still hold references on their parent, but they are counted as
        // ghosts and do not make m busy. Any child left does.
        if (mount_propagation_busy(m, 2))
            err = -ebusy;
    }
    // Another caller may have detached m before the locks were taken; its ns is then null and
    // there is nothing to unmount.
    if (!err && m->ns)
        mount_unmount_tree(m, true, &gone);
    mount_write_unlock();
    rw_sem_release_write(&mount_namespace_sem);
    // Needed after -ebusy as well, because shrinkable submounts may already have been detached.
    mount_release_list(&gone);
    return err;
}

}  // namespace kern
