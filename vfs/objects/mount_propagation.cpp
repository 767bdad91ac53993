// Mount propagation: peer groups (a circular peer list) share mount and unmount events; a
// slave receives its master group's events and sends none back. Receivers are found by a
// depth-first walk of the propagation tree: a mount's slaves first, then its peers, climbing
// back through masters.
#include "base/assertion.h"
#include "vfs/files/lock_group.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/mount.h"

namespace kern {

namespace {

constexpr u32 propagate_shared = 0x100000, propagate_slave = 0x80000, propagate_unbindable = 0x20000;

mount_record* next_peer(mount_record* m) { return container_of(m->peer_link.next, mount_record, peer_link); }
mount_record* first_slave(mount_record* m) { return container_of(m->slaves.next, mount_record, slave_link); }
mount_record* next_slave(mount_record* m) { return container_of(m->slave_link.next, mount_record, slave_link); }
bool is_new(const mount_record* m) { return !m->ns; }

// More references than count, the ghosts (held by detached mounts) not counted.
bool refcount_above(const mount_record* m, int count) { return mount_count(m) - s32(m->ghosts) > count; }

// What a receiver copies: a peer of the last receiver copies its copy as a peer; otherwise
// the copy of the receiver's master level, as a slave (and shared when the receiver is).
mount_record* source_for(mount_record* dest, mount_record* last_dest, mount_record* last_src, u32* type) {
    mount_record* p_last_dest = nullptr;
    mount_record* p_last_src = nullptr;
    while (last_dest != dest->master) {
        p_last_dest = last_dest;
        p_last_src = last_src;
        last_dest = last_dest->master;
        last_src = last_src->master;
    }
    if (p_last_dest) {
        do
            p_last_dest = next_peer(p_last_dest);
        while (is_new(p_last_dest));
        if (dest == p_last_dest) {
            *type = clone_make_shared;
            return p_last_src;
        }
    }
    *type = clone_slave;
    if (dest->pub.flags & mnt_shared)
        *type |= clone_make_shared;
    return last_src;
}

// A slave of a peer with the same root, else of any peer, else of the current master.
void make_slave(mount_record* m) {
    mount_record* peer = m;
    mount_record* master = m->master;
    while ((peer = next_peer(peer)) != m && peer->pub.root != m->pub.root) {
    }
    if (peer == m) {
        peer = next_peer(m);
        if (peer == m)
            peer = nullptr;
    }
    if ((m->pub.flags & mnt_shared) && list_empty(&m->peer_link))
        mount_group_id_release(m);
    list_del_init(&m->peer_link);
    m->group_id = 0;
    if (peer)
        master = peer;
    if (master) {
        list_for_each_entry(s, &m->slaves, mount_record, slave_link) s->master = master;
        list_del_init(&m->slave_link);
        list_add(&m->slave_link, &master->slaves);
        list_splice_tail_init(&m->slaves, &master->slaves);
    } else {
        while (!list_empty(&m->slaves)) {
            mount_record* s = first_slave(m);
            list_del_init(&s->slave_link);
            s->master = nullptr;
        }
    }
    m->master = master;
    m->pub.flags &= ~mnt_shared;
}

}  // namespace

mount_record* mount_propagation_next(mount_record* m, mount_record* origin) {
    if (!is_new(m) && !list_empty(&m->slaves))
        return first_slave(m);
    for (;;) {
        mount_record* master = m->master;
        if (master == origin->master) {
            mount_record* next = next_peer(m);
            return next == origin ? nullptr : next;
        }
        if (m->slave_link.next != &master->slaves)
            return next_slave(m);
        m = master;
    }
}

void mount_propagation_change(mount_record* m, u32 type) {
    if (type == propagate_shared) {
        m->pub.flags &= ~(mnt_shared | mnt_unbindable);
        m->pub.flags |= mnt_shared;
        return;
    }
    make_slave(m);
    if (type != propagate_slave) {
        list_del_init(&m->slave_link);
        m->master = nullptr;
        if (type == propagate_unbindable)
            m->pub.flags |= mnt_unbindable;
        else
            m->pub.flags &= ~mnt_unbindable;
    }
}

int mount_propagate(mount_record* dest, direntry* entry, mount_record* source, list_node* tree_list) {
    list_node discard = KERN_LIST_HEAD_INIT(discard);
    mount_record* prev_dest = dest;
    mount_record* prev_src = source;
    int result = 0;
    for (mount_record* m = mount_propagation_next(dest, dest); m; m = mount_propagation_next(m, dest)) {
        if (is_new(m))
            continue;
        u32 type = 0;
        mount_record* src = source_for(m, prev_dest, prev_src, &type);
        mount_record* copy = mount_copy_tree(src, src->pub.root, type);
        if (!copy) {
            result = -enomem;
            list_splice_tail_init(tree_list, &discard);
            break;
        }
        // A bind of a directory above the new mount's place cannot show it.
        if (direntry_is_subdir(entry, m->pub.root)) {
            mount_write_lock();
            mount_set_mountpoint(m, entry, copy);
            mount_write_unlock();
            list_add_tail(&copy->hash_link, tree_list);
        } else {
            list_add_tail(&copy->hash_link, &discard);
        }
        prev_dest = m;
        prev_src = copy;
    }
    list_node gone = KERN_LIST_HEAD_INIT(gone);
    mount_write_lock();
    while (!list_empty(&discard)) {
        mount_record* copy = list_first_entry(&discard, mount_record, hash_link);
        list_del_init(&copy->hash_link);
        mount_unmount_tree(copy, false, &gone);
    }
    mount_write_unlock();
    mount_release_list(&gone);
    return result;
}

bool mount_propagation_busy(mount_record* m, int count) {
    mount_record* parent = m->parent;
    if (m == parent)
        return refcount_above(m, count);
    if (!list_empty(&m->children) || refcount_above(m, count))
        return true;
    for (mount_record* r = mount_propagation_next(parent, parent); r; r = mount_propagation_next(r, parent)) {
        mount_record* child = mount_lookup_child(&r->pub, m->mountpoint, 0);
        if (child && list_empty(&child->children) && refcount_above(child, 1))
            return true;
    }
    return false;
}

void mount_propagate_umount(list_node* list) {
    list_for_each_entry(m, list, mount_record, hash_link) {
        mount_record* parent = m->parent;
        KERN_ASSERT(parent != m);
        for (mount_record* r = mount_propagation_next(parent, parent); r; r = mount_propagation_next(r, parent)) {
            mount_record* child = mount_lookup_child(&r->pub, m->mountpoint, 0);
            // Placed just before m: the walk over the list does not meet it again.
            if (child && list_empty(&child->children)) {
                list_del(&child->hash_link);
                list_add_tail(&child->hash_link, &m->hash_link);
            }
        }
    }
}

u32 mount_dominating_peer_id(mount_record* m, const path_pair* root) {
    for (mount_record* master = m->master; master; master = master->master) {
        mount_record* peer = master;
        do {
            if (peer->ns == m->ns && mount_is_reachable(peer, peer->pub.root, root))
                return peer->group_id;
            peer = next_peer(peer);
        } while (peer != master);
    }
    return 0;
}

}  // namespace kern
