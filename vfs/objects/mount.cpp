// Mount records: per-CPU counts and writers, long-term users, pins, write access with the
// write-hold protocol, identifiers, the mount hash, the tree primitives, cloning, mounting a
// type for the system's own use, reachability and saved options.
//
//   writer:     writers[cpu]++ ; barrier ; while (write hold) pause ; read-only? undo, -30
//   read-only:  set write hold ; barrier ; sum writers > 0 ? -16 : set read-only ; clear hold
#include "vfs/objects/mount.h"
#include "vfs/objects/fs_event.h"

#include "base/assertion.h"
#include "base/hw.h"
#include "base/lib/id_allocator.h"
#include "base/lib/string.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "core/log/warn.h"
#include "memory/objects/percpu_alloc.h"
#include "memory/objects/sized_alloc.h"
#include "sched/rcu/rcu.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/superblock.h"
#include "services/process_accounting.h"

namespace kern {

rw_semaphore_record mount_namespace_sem = RW_SEMAPHORE_INIT(mount_namespace_sem);
u32 mount_event_counter;

namespace {

// The size must stay a power of two, because bucket_of masks with size - 1, and its shift of 9
// matches 512 = 2^9.
constexpr u32 mount_hash_size = 512;
list_node mount_hash_table[mount_hash_size];
bool mount_hash_ready;
spinlock mount_hash_init_lock = SPINLOCK_INIT("mount_hash_init");

id_table mount_ids, mount_group_ids;
spinlock mount_id_lock = SPINLOCK_INIT("mount_id_lock");
int mount_id_next = 1, mount_group_id_next = 1;

// The acquire load pairs with the release store at the end of mount_tables_init, so a caller that
// sees the flag set also sees initialised buckets and identifier tables.
void tables_init() {
    if (!__atomic_load_n(&mount_hash_ready, __ATOMIC_ACQUIRE))
        mount_tables_init();
}

// Both pointers are divided by 64 to drop low bits, then the higher bits are folded in before
// masking. For t = 0x12345, t >> 9 is 0x91, the sum is 0x123d6, and the low nine bits give bucket
// 470. Since the parent takes part, one entry seen through two parent mounts can land in two
// buckets.
list_node* bucket_of(const mount_public* parent, const direntry* entry) {
    uptr t = uptr(parent) / 64 + uptr(entry) / 64;
    return &mount_hash_table[(t + (t >> 9)) & (mount_hash_size - 1)];
}

// Issues the lowest free identifier at or above *next and moves *next past it. The preload may
// sleep, so it runs before the spinlock is taken; -eagain goes back to preload again, and *out is
// written only on success.
int id_get(id_table* t, int* next, u32* out) {
    for (;;) {
        if (id_allocator_preload(t, alloc_kernel))
            return -enomem;
        int id;
        spinlock_acquire(&mount_id_lock);
        int err = id_allocator_get_above(t, nullptr, *next, &id);
        if (!err)
            *next = id + 1;
        spinlock_release(&mount_id_lock);
        if (err == -eagain)
            continue;
        if (err)
            return err;
        *out = u32(id);
        return 0;
    }
}

// Pulling the hint down makes freed numbers come back first. With 1 to 5 issued and the hint at 6,
// freeing 3 sets the hint to 3; the next id_get returns 3 and the one after it finds 6.
void id_put(id_table* t, int* next, u32 id) {
    spinlock_guard g(&mount_id_lock);
    id_allocator_release(t, int(id));
    if (int(id) < *next)
        *next = int(id);
}

// A reference may be taken on one CPU and dropped on another, so a single CPU's count can be
// negative and only the sum has meaning. The reads are no snapshot: a decision to destroy needs
// the mount write lock.
s32 sum_count(const mount_record* m) {
    s32 n = 0;
    for (int c = 0; c < max_cpus; ++c)
        n += __atomic_load_n(&per_cpu_ptr(m->percpu, c)->count, __ATOMIC_RELAXED);
    return n;
}

void count_add(mount_record* m, s32 d) {
    preempt_disable();
    __atomic_fetch_add(&this_cpu_ptr(m->percpu)->count, d, __ATOMIC_RELAXED);
    preempt_enable();
}

// Called once the mount is off its superblock's list and the write lock is dropped. The superblock
// pointer is saved first because mount_free releases the record, and the superblock is let go last
// because the root entry belongs to it.
void mount_destroy(mount_record* m) {
    KERN_WARN_IF_FMT(mount_writers(m) != 0, "mount %u freed with %d writers\n", m->id, mount_writers(m));
    direntry_put(m->pub.root);
    superblock_record* sb = m->pub.sb;
    mount_free(m);
    sb_deactivate(sb);
}

}  // namespace

void mount_tables_init() {
    spinlock_guard g(&mount_hash_init_lock);
    for (auto& h : mount_hash_table)
        list_init(&h);
    id_table_init(&mount_ids);
    id_table_init(&mount_group_ids);
    // Numbering starts at 1, which leaves 0 free to mean "no peer group" in group_id.
    mount_id_next = mount_group_id_next = 1;
    // Stored last, with release order, so that the flag never becomes visible ahead of the tables
    // it announces.
    __atomic_store_n(&mount_hash_ready, true, __ATOMIC_RELEASE);
}

void path_hold(const path_pair* p) {
    mount_hold(p->mount);
    direntry_hold(p->entry);
}

// The entry goes first: dropping the mount may be the last reference and take down the superblock
// the entry belongs to.
void path_drop(const path_pair* p) {
    direntry_put(p->entry);
    mount_release(p->mount);
}

// Returns a record with one reference, owned by the caller, but with no root, superblock or parent
// yet. Each failure undoes the earlier steps and returns null. Until root and superblock are set,
// such a record must be disposed of with mount_free, not mount_release.
mount_record* mount_alloc(const char* device_name) {
    tables_init();
    auto* m = static_cast<mount_record*>(sized_alloc(sizeof(mount_record), alloc_kernel | alloc_zero));
    if (!m)
        return nullptr;
    if (id_get(&mount_ids, &mount_id_next, &m->id)) {
        object_free(m);
        return nullptr;
    }
    if (device_name) {
        m->device_name = string_duplicate(device_name, alloc_kernel);
        if (!m->device_name) {
            id_put(&mount_ids, &mount_id_next, m->id);
            object_free(m);
            return nullptr;
        }
    }
    // Each CPU's pair in its own CPU's area: every open, close and write on any CPU changes its
    // CPU's pair, and pairs side by side would share one cache line among all CPUs.
    m->percpu = static_cast<mount_counters*>(percpu_area_alloc(sizeof(mount_counters), alignof(mount_counters)));
    if (!m->percpu) {
        object_free(m->device_name);
        id_put(&mount_ids, &mount_id_next, m->id);
        object_free(m);
        return nullptr;
    }
    preempt_disable();
    // The caller's reference goes on whichever CPU runs this; the sum over all CPUs is then 1.
    this_cpu_ptr(m->percpu)->count = 1;
    preempt_enable();
    // Self-linked nodes let later code use list_empty on a link to ask whether the mount is on
    // that list, as mount_clone does with expiry_link.
    list_init(&m->hash_link);
    list_init(&m->notify_marks);
    list_init(&m->children);
    list_init(&m->child_link);
    list_init(&m->instance_link);
    list_init(&m->ns_link);
    list_init(&m->expiry_link);
    list_init(&m->peer_link);
    list_init(&m->slaves);
    list_init(&m->slave_link);
    return m;
}

// Frees only what mount_alloc made, plus the notification state. The root, the superblock
// reference and a group identifier are left to the caller.
void mount_free(mount_record* m) {
    fs_event_mount_teardown(m);
    object_free(m->device_name);
    id_put(&mount_ids, &mount_id_next, m->id);
    percpu_area_free(m->percpu);
    object_free(m);
}

mount_public* mount_hold(mount_public* p) {
    if (p)
        count_add(mount_of(p), 1);
    return p;
}

// Drops one reference without touching the expiry mark, and destroys the mount if it was the last.
// The loop runs again only after pins have been turned back into counted references.
void mount_release_keep_mark(mount_record* m) {
    for (;;) {
        mount_lock_local();
        // While a long-term user exists this cannot be the last reference, so the costly sum over
        // all CPUs is skipped. mount_make_shortterm makes the step to zero under the write lock,
        // so it cannot happen inside this local section.
        if (__atomic_load_n(&m->longterm, __ATOMIC_ACQUIRE)) {
            __atomic_fetch_sub(&this_cpu_ptr(m->percpu)->count, 1, __ATOMIC_RELAXED);
            mount_unlock_local();
            return;
        }
        mount_unlock_local();
        mount_write_lock();
        __atomic_fetch_sub(&this_cpu_ptr(m->percpu)->count, 1, __ATOMIC_RELAXED);
        // The write lock keeps out mount_lookup_child_held, which could otherwise find the mount
        // and take a new reference between the sum and the unlink.
        if (sum_count(m)) {
            mount_write_unlock();
            return;
        }
        if (m->pins) {
            // mount_pin took each pin out of the count, so they are put back here, plus one for
            // the reference just dropped. With 2 pins and a sum of 0, the sum becomes 3: two for
            // the pin owners to release and one that the next pass drops again.
            __atomic_fetch_add(&this_cpu_ptr(m->percpu)->count, s32(m->pins + 1), __ATOMIC_RELAXED);
            m->pins = 0;
            mount_write_unlock();
            // Only accounting pins were left: its files on this mount are closed.
            accounting_close_for_mount(&m->pub);
            continue;
        }
        // Unlinked under the write lock, so a remount walking the superblock's mounts cannot meet
        // a record that is about to be freed.
        list_del(&m->instance_link);
        mount_write_unlock();
        mount_destroy(m);
        return;
    }
}

void mount_release(mount_public* p) {
    if (!p)
        return;
    mount_record* m = mount_of(p);
    // A use clears the expiry mark. Almost no mount carries one, and every release on every CPU
    // comes here: stored only when set, so the record's line stays shared between the CPUs.
    if (__atomic_load_n(&m->expiry_mark, __ATOMIC_RELAXED))
        __atomic_store_n(&m->expiry_mark, 0u, __ATOMIC_RELAXED);
    mount_release_keep_mark(m);
}

s32 mount_count(const mount_record* m) { return sum_count(m); }

// Write access may begin on one CPU and end on another: +1 on CPU 0 and -1 on CPU 1 mean no
// writers, though neither count is zero.
s32 mount_writers(const mount_record* m) {
    s32 n = 0;
    for (int c = 0; c < max_cpus; ++c)
        n += __atomic_load_n(&per_cpu_ptr(m->percpu, c)->writers, __ATOMIC_RELAXED);
    return n;
}

void mount_make_longterm(mount_public* p) { __atomic_fetch_add(&mount_of(p)->longterm, 1, __ATOMIC_ACQ_REL); }

// Steps that leave the value above zero, such as 3 to 2, use a lock-free compare and exchange. The
// last step takes the write lock, so that no release can read a non-zero value, skip the sum and
// miss that it dropped the last reference.
void mount_make_shortterm(mount_public* p) {
    mount_record* m = mount_of(p);
    for (;;) {
        s32 v = __atomic_load_n(&m->longterm, __ATOMIC_RELAXED);
        if (v <= 1)
            break;
        if (__atomic_compare_exchange_n(&m->longterm, &v, v - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
            return;
    }
    mount_write_lock();
    __atomic_fetch_sub(&m->longterm, 1, __ATOMIC_ACQ_REL);
    mount_write_unlock();
}

// Turns the caller's counted reference into a pin, which does not count in the sum. Ordinary
// releases can then reach zero and trigger the closing of the accounting files.
void mount_pin(mount_public* p) {
    mount_record* m = mount_of(p);
    mount_write_lock();
    __atomic_fetch_sub(&this_cpu_ptr(m->percpu)->count, 1, __ATOMIC_RELAXED);
    m->pins++;
    mount_write_unlock();
}

// The reverse of mount_pin. When pins is already zero, mount_release_keep_mark has converted them
// to counted references, so nothing may be added again.
void mount_unpin(mount_public* p) {
    mount_record* m = mount_of(p);
    mount_write_lock();
    if (m->pins) {
        __atomic_fetch_add(&this_cpu_ptr(m->percpu)->count, 1, __ATOMIC_RELAXED);
        m->pins--;
    }
    mount_write_unlock();
}

bool mount_is_read_only(const mount_public* p) {
    return (__atomic_load_n(&p->flags, __ATOMIC_ACQUIRE) & mnt_read_only) || (p->sb->flags & sb_read_only);
}

// On success the caller must pair this with mount_write_end; on -30 the count is already undone.
// Preemption stays off so that the increment and its undo hit the same CPU's counter, and so that
// the wait is not stretched by a switch.
int mount_write_begin(mount_public* p) {
    mount_record* m = mount_of(p);
    preempt_disable();
    s32* mine = &this_cpu_ptr(m->percpu)->writers;
    __atomic_fetch_add(mine, 1, __ATOMIC_RELAXED);
    // Pairs with the fence after the write hold is set: either this writer sees the hold and
    // waits, or the other side's sum sees this writer.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    while (__atomic_load_n(&p->flags, __ATOMIC_ACQUIRE) & mnt_write_hold)
        cpu_relax();
    int err = 0;
    // Tested only after the hold is gone, since whoever set the hold publishes its read-only
    // decision before clearing it.
    if (__atomic_load_n(&p->sb->read_only_remount_pending, __ATOMIC_ACQUIRE) || mount_is_read_only(p)) {
        __atomic_fetch_sub(mine, 1, __ATOMIC_RELAXED);
        err = -erofs;
    }
    preempt_enable();
    return err;
}

void mount_write_end(mount_public* p) {
    mount_record* m = mount_of(p);
    preempt_disable();
    __atomic_fetch_sub(&this_cpu_ptr(m->percpu)->writers, 1, __ATOMIC_RELAXED);
    preempt_enable();
}

// Adds a writer without looking at the write hold. It relies on the caller already having write
// access, whose count keeps the sum above zero and so makes a change to read-only fail with -16.
int mount_write_clone(mount_public* p) {
    if (mount_is_read_only(p))
        return -erofs;
    mount_record* m = mount_of(p);
    preempt_disable();
    __atomic_fetch_add(&this_cpu_ptr(m->percpu)->writers, 1, __ATOMIC_RELAXED);
    preempt_enable();
    return 0;
}

// Checks every writable mount of the superblock and, if none has writers, marks a read-only
// remount as pending. Holds stay set on the mounts already checked, so no writer can slip in on
// the first while the last is being summed.
int mount_prepare_remount_read_only(superblock_record* sb) {
    if (__atomic_load_n(&sb->pending_removal, __ATOMIC_ACQUIRE))
        return -ebusy;
    int err = 0;
    mount_write_lock();
    list_for_each_entry(m, &sb->mounts, mount_record, instance_link) {
        if (m->pub.flags & mnt_read_only)
            continue;
        __atomic_fetch_or(&m->pub.flags, mnt_write_hold, __ATOMIC_SEQ_CST);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (mount_writers(m) > 0) {
            err = -ebusy;
            break;
        }
    }
    // Asked again because a removal may have become pending during the walk.
    if (!err && __atomic_load_n(&sb->pending_removal, __ATOMIC_ACQUIRE))
        err = -ebusy;
    if (!err) {
        // Published before the holds are cleared, so writers released from their wait see it and
        // fail with -30.
        __atomic_store_n(&sb->read_only_remount_pending, 1u, __ATOMIC_RELEASE);
        __atomic_thread_fence(__ATOMIC_RELEASE);
    }
    // Runs on failure too. It covers every mount, including those the loop skipped or never
    // reached, for which clearing the flag changes nothing.
    list_for_each_entry(m, &sb->mounts, mount_record, instance_link)
        __atomic_fetch_and(&m->pub.flags, ~mnt_write_hold, __ATOMIC_RELEASE);
    mount_write_unlock();
    return err;
}

int mount_make_read_only(mount_record* m) {
    int err = 0;
    mount_write_lock();
    __atomic_fetch_or(&m->pub.flags, mnt_write_hold, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (mount_writers(m) > 0)
        err = -ebusy;
    else
        __atomic_fetch_or(&m->pub.flags, mnt_read_only, __ATOMIC_RELEASE);
    // Cleared last: a waiting writer must find mnt_read_only already set, or on -16 be free to go
    // on.
    __atomic_fetch_and(&m->pub.flags, ~mnt_write_hold, __ATOMIC_RELEASE);
    mount_write_unlock();
    return err;
}

// Lifts only the mount's own flag; mount_is_read_only still answers true while the superblock is
// read-only.
void mount_make_writable(mount_record* m) {
    mount_write_lock();
    __atomic_fetch_and(&m->pub.flags, ~mnt_read_only, __ATOMIC_RELEASE);
    mount_write_unlock();
}

// Several mounts can share one parent and entry. Because they are added at the bucket's tail, a
// forward search finds the earliest attached and a backward one the latest. The result carries no
// reference, so the caller must keep the mount lock while using it.
mount_record* mount_lookup_child(mount_public* parent, direntry* entry, int forwards) {
    tables_init();
    list_node* head = bucket_of(parent, entry);
    if (forwards) {
        list_for_each_entry(m, head, mount_record, hash_link)
            if (&m->parent->pub == parent && m->mountpoint == entry)
                return m;
    } else {
        list_for_each_entry_reverse(m, head, mount_record, hash_link)
            if (&m->parent->pub == parent && m->mountpoint == entry)
                return m;
    }
    return nullptr;
}

mount_public* mount_lookup_child_held(const path_pair* path) {
    mount_lock_local();
    mount_record* m = mount_lookup_child(path->mount, path->entry, 1);
    // The reference is taken inside the local section, before a final release can get the write
    // lock and destroy the mount.
    if (m)
        __atomic_fetch_add(&this_cpu_ptr(m->percpu)->count, 1, __ATOMIC_RELAXED);
    mount_unlock_local();
    return m ? &m->pub : nullptr;
}

// The child takes a reference on the parent mount and one on the entry. Both are later handed out
// by mount_detach. The child is not yet in the hash, so lookups do not find it.
void mount_set_mountpoint(mount_record* parent, direntry* entry, mount_record* child) {
    __atomic_fetch_add(&this_cpu_ptr(parent->percpu)->count, 1, __ATOMIC_RELAXED);
    child->mountpoint = direntry_hold(entry);
    child->parent = parent;
    spinlock_guard g(&entry->lock);
    entry->flags |= de_mounted;
}

void mount_attach(mount_record* child, const path_pair* path) {
    mount_set_mountpoint(mount_of(path->mount), path->entry, child);
    list_add_tail(&child->hash_link, bucket_of(path->mount, path->entry));
    list_add_tail(&child->child_link, &mount_of(path->mount)->children);
}

// Makes a tree visible whose top had its parent and mountpoint set by mount_set_mountpoint. The
// mounts of the tree arrive chained to each other through ns_link.
void mount_commit_tree(mount_record* m) {
    mount_record* parent = m->parent;
    KERN_ASSERT(parent != m);
    mount_ns_record* ns = parent->ns;
    list_node head = KERN_LIST_HEAD_INIT(head);
    // The temporary head is inserted into m's ring just before m, so the walk starts at m and
    // visits every mount in the ring.
    list_add_tail(&head, &m->ns_link);
    list_for_each_entry(p, &head, mount_record, ns_link) {
        p->ns = ns;
        // Membership in the name space counts as a long-term use, which gives these mounts the
        // quick path in mount_release_keep_mark.
        __atomic_fetch_add(&p->longterm, 1, __ATOMIC_ACQ_REL);
    }
    if (ns)
        list_splice_tail_init(&head, &ns->mounts);
    else
        list_del_init(&head);
    list_add_tail(&m->hash_link, bucket_of(&parent->pub, m->mountpoint));
    list_add_tail(&m->child_link, &parent->children);
    mount_ns_touch(ns);
}

// The references on the parent and the entry move to old, and the caller must drop them, for
// example with path_drop. The mount becomes its own parent, the sign of a detached mount that
// mount_is_reachable stops at.
void mount_detach(mount_record* m, path_pair* old) {
    old->entry = m->mountpoint;
    old->mount = &m->parent->pub;
    m->parent = m;
    m->mountpoint = m->pub.root;
    list_del_init(&m->child_link);
    list_del_init(&m->hash_link);
    // Must follow the unhashing, or the scan would find this mount itself.
    mount_reset_mounted(old->entry);
}

// Clears the entry's mounted flag only when no mount sits on it any more. The whole hash is
// scanned because the same entry may be covered under another parent, in a different bucket.
void mount_reset_mounted(direntry* entry) {
    for (auto& h : mount_hash_table)
        list_for_each_entry(m, &h, mount_record, hash_link)
            if (m->mountpoint == entry)
                return;
    spinlock_guard g(&entry->lock);
    entry->flags &= ~de_mounted;
}

// Locks the place where a new mount would go. On 0 the inode mutex and the name space semaphore
// are held, to be released by mount_unlock_path; on -enoent neither is. If something is mounted
// there, path moves to its root and the loop tries again, so with two stacked mounts it ends at
// the root of the upper one.
int mount_lock_path(path_pair* path) {
    for (;;) {
        mutex_acquire(&path->entry->inode->mutex);
        if (path->entry->flags & de_cant_mount) {
            mutex_release(&path->entry->inode->mutex);
            return -enoent;
        }
        rw_sem_write(&mount_namespace_sem);
        mount_public* top = mount_lookup_child_held(path);
        if (!top)
            return 0;
        // Both locks go before the path is dropped, because the mutex belongs to the old entry's
        // inode. The reference from the lookup then becomes the path's own.
        rw_sem_release_write(&mount_namespace_sem);
        mutex_release(&path->entry->inode->mutex);
        path_drop(path);
        path->mount = top;
        path->entry = direntry_hold(top->root);
    }
}

void mount_unlock_path(const path_pair* path) {
    rw_sem_release_write(&mount_namespace_sem);
    mutex_release(&path->entry->inode->mutex);
}

// Makes a detached copy of old that shows the tree from root, with its own references to the
// superblock and the entry. The flags decide whether it becomes a slave of old, joins its peers or
// stands alone.
mount_record* mount_clone(mount_record* old, direntry* root, u32 flags) {
    superblock_record* sb = old->pub.sb;
    mount_record* m = mount_alloc(old->device_name);
    if (!m)
        return nullptr;
    m->group_id = (flags & (clone_slave | clone_private)) ? 0 : old->group_id;
    if ((flags & clone_make_shared) && !m->group_id && mount_group_id_alloc(m)) {
        // Neither root nor superblock reference has been taken yet, so mount_free is enough.
        mount_free(m);
        return nullptr;
    }
    m->pub.flags = old->pub.flags & ~mnt_write_hold;
    // Balanced by sb_deactivate when the copy is destroyed.
    __atomic_fetch_add(&sb->active, 1, __ATOMIC_ACQ_REL);
    m->pub.sb = sb;
    m->pub.root = direntry_hold(root);
    m->mountpoint = m->pub.root;
    m->parent = m;
    mount_write_lock();
    list_add_tail(&m->instance_link, &sb->mounts);
    mount_write_unlock();
    // A slave copy has old itself as master. Otherwise, unless private, the copy takes old's place
    // in propagation: the same peer ring if shared, and the same master if old has one.
    if (flags & clone_slave) {
        list_add(&m->slave_link, &old->slaves);
        m->master = old;
        m->pub.flags &= ~mnt_shared;
    } else if (!(flags & clone_private)) {
        if ((flags & clone_make_shared) || (old->pub.flags & mnt_shared))
            list_add(&m->peer_link, &old->peer_link);
        if (old->master)
            list_add(&m->slave_link, &old->slave_link);
        m->master = old->master;
    }
    if (flags & clone_make_shared) {
        m->pub.flags |= mnt_shared;
        m->pub.flags &= ~mnt_unbindable;
    }
    if ((flags & clone_copy_expiry) && !list_empty(&old->expiry_link))
        list_add(&m->expiry_link, &old->expiry_link);
    return m;
}

int mount_group_id_alloc(mount_record* m) {
    tables_init();
    return id_get(&mount_group_ids, &mount_group_id_next, &m->group_id) ? -enomem : 0;
}

void mount_group_id_release(mount_record* m) {
    id_put(&mount_group_ids, &mount_group_id_next, m->group_id);
    m->group_id = 0;
}

// Goes to the first child, else to the next sibling, climbing until one exists. If A has children
// B and C, and B has D, the order is A, B, D, C; from C the climb reaches A, the root, and yields
// null.
mount_record* mount_next_in_tree(mount_record* p, mount_record* root) {
    if (!list_empty(&p->children))
        return list_first_entry(&p->children, mount_record, child_link);
    while (p != root) {
        mount_record* parent = p->parent;
        if (p->child_link.next != &parent->children)
            return list_entry(p->child_link.next, mount_record, child_link);
        p = parent;
    }
    return nullptr;
}

// Gives identifiers to mounts about to become shared, passing over those that have one. If one
// allocation fails, the cleanup runs from m up to, not including, the mount that failed.
int mount_group_ids_invent(mount_record* m, bool recursive) {
    for (mount_record* p = m; p; p = recursive ? mount_next_in_tree(p, m) : nullptr) {
        if (!p->group_id && !(p->pub.flags & mnt_shared)) {
            if (mount_group_id_alloc(p)) {
                mount_group_ids_cleanup(m, p);
                return -enomem;
            }
        }
    }
    return 0;
}

// Shared mounts keep their identifier because their peers use it. A null end walks the whole tree.
void mount_group_ids_cleanup(mount_record* m, mount_record* end) {
    for (mount_record* p = m; p != end; p = mount_next_in_tree(p, m))
        if (p->group_id && !(p->pub.flags & mnt_shared))
            mount_group_id_release(p);
}

// Returns an error pointer on failure, never null. The references that come with the root pass to
// the mount and are dropped in mount_destroy, so none are taken here.
mount_public* fstype_mount_into(fs_type_record* type, u32 flags, const char* name, void* data) {
    if (!type)
        return err_ptr<mount_public>(-enodev);
    mount_record* m = mount_alloc(name);
    if (!m)
        return err_ptr<mount_public>(-enomem);
    if (flags & ms_internal)
        m->pub.flags = mnt_internal;
    direntry* root = fstype_mount(type, flags, name, data);
    if (is_err(root)) {
        mount_free(m);
        return err_ptr<mount_public>(long(root));
    }
    m->pub.root = root;
    m->pub.sb = root->sb;
    m->mountpoint = root;
    m->parent = m;
    mount_write_lock();
    list_add_tail(&m->instance_link, &root->sb->mounts);
    mount_write_unlock();
    return &m->pub;
}

mount_public* fstype_mount_by_name(const char* type_name, u32 flags, const char* device_name, void* data) {
    fs_type_record* type = fstype_find(type_name);
    if (!type)
        return err_ptr<mount_public>(-enodev);
    mount_public* m = fstype_mount_into(type, flags, device_name, data);
    if (!is_err(m) && (type->flags & fstype_has_subtype) && !m->sb->subtype) {
        // Splits at the first dot: "abc.def" gives the subtype "def", a name without a dot gives
        // an empty subtype, and "abc." is refused with -einval.
        const char* dot = strchr(type_name, '.');
        const char* sub = dot ? dot + 1 : "";
        if (dot && !*sub) {
            mount_release(m);
            m = err_ptr<mount_public>(-einval);
        } else if (!(m->sb->subtype = string_duplicate(sub, alloc_kernel))) {
            mount_release(m);
            m = err_ptr<mount_public>(-enomem);
        }
    }
    // Reached on success and failure alike, to balance fstype_find.
    fstype_module_put(type);
    return m;
}

mount_public* mount_internal(fs_type_record* type, void* data) {
    mount_public* m = fstype_mount_into(type, ms_internal, type->name, data);
    if (!is_err(m))
        mount_make_longterm(m);
    return m;
}

// The long-term use must end first; otherwise the release would take its quick path and leave the
// mount at a count of zero without destroying it.
void unmount_internal(mount_public* m) {
    if (is_err_or_null(m))
        return;
    mount_make_shortterm(m);
    mount_release(m);
}

// Climbs from mount to parent, replacing entry with the mountpoint each time, so the final test
// compares two entries of the same mount. Reaching a self-parented mount other than root's means
// unreachable. The caller keeps the mount lock, as path_is_under does.
bool mount_is_reachable(mount_record* m, direntry* entry, const path_pair* root) {
    mount_record* want = mount_of(root->mount);
    while (m != want && m->parent != m) {
        entry = m->mountpoint;
        m = m->parent;
    }
    return m == want && direntry_is_subdir(entry, root->entry);
}

bool path_is_under(const path_pair* path, const path_pair* other) {
    mount_lock_local();
    bool r = mount_is_reachable(mount_of(path->mount), path->entry, other);
    mount_unlock_local();
    return r;
}

void mount_options_save(superblock_record* sb, const char* text) {
    KERN_ASSERT(!sb->options);
    sb->options = string_duplicate(text, alloc_kernel);
}

// Takes ownership of text. Readers under RCU may still be using the old string, so it is freed
// only after a grace period; the wait can sleep, so the caller must not be in an RCU read section
// or hold a spinlock.
void mount_options_replace(superblock_record* sb, char* text) {
    char* old = __atomic_exchange_n(&sb->options, text, __ATOMIC_ACQ_REL);
    if (old) {
        rcu_wait_grace_period();
        object_free(old);
    }
}

void mount_ns_touch(mount_ns_record* ns) {
    if (!ns)
        return;
    // The counter is shared by all name spaces, so each change gives this one a new event number
    // that a poller can compare with the last one it saw.
    ns->event = __atomic_add_fetch(&mount_event_counter, 1, __ATOMIC_RELAXED);
    wait_queue_wake(&ns->poll_wait, 3, 0, nullptr);
}

}  // namespace kern
