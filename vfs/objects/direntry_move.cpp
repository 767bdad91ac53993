// Moving directory entries under the rename lock, exchanging names, splicing looked-up inodes
// into the tree (reusing disconnected directory entries), and the ancestry tests.
//
// A move keeps both entries' sequences odd while name, parent and hash link change, so that
// lock-free readers retry; a locked lookup that missed retries when the rename counter moved.
#include "base/assertion.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/vfs_security_hooks.h"
#include "irq_time/time/tick.h"
#include "sched/rcu/rcu.h"
#include "vfs/names/attr_change.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/direntry_internal.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

// Gives a directory entry the name, parent and hash place of another, and uses that to reconnect
// existing directory entries to the tree. direntry_move_locked does the work and needs
// path_rename_sequence held for writing; direntry_move takes it, and direntry_materialise takes it
// early so that its loop test still holds when the entry moves. Splicing and materialising look
// for a directory inode's alias under the inode's lock and, when one exists, move it over the
// looked-up entry instead of instantiating that entry. The ancestry walks follow parent pointers,
// so they need the rename lock or a recheck of its counter.
void sequence_bump(direntry* e) { __atomic_store_n(&e->sequence, e->sequence + 1, __ATOMIC_RELEASE); }

// The flag caches a test of the parent's notify_mask, so it must be worked out again once the
// entry has a new parent. Both tests must hit: a mask with bit 27 alone clears the flag, and so
// does a parent without an inode.
void parent_watch_update(direntry* e) {
    const inode_record* pi = e->parent->inode;
    if (pi && (pi->notify_mask & (1u << 27)) && (pi->notify_mask & 0x3ff))
        e->flags |= de_parent_watched;
    else
        e->flags &= ~de_parent_watched;
}

// Strict ancestry: the walk compares from lower's parent upwards, so equal arguments give false
// and callers must test equality themselves.
bool is_ancestor(direntry* upper, direntry* lower) { return direntry_ancestor(upper, lower) != nullptr; }

// Locks the parents (ancestor first, or the target's parent first when unrelated) and the two
// entries (lower address first).
void direntry_move_lock(direntry* e, direntry* target) {
    // A root is its own parent and a shared parent must not be locked twice, so both cases take
    // the target's parent alone. These parent pointers are read before any entry lock is held; the
    // rename lock keeps them steady.
    if (direntry_is_root(e) || e->parent == target->parent) {
        spinlock_acquire(&target->parent->lock);
    } else if (is_ancestor(e->parent, target->parent)) {
        // Parent before child is also the order of the subtree walks in direntry_release.cpp; the
        // reverse order here could deadlock against them.
        spinlock_acquire(&e->parent->lock);
        spinlock_acquire(&target->parent->lock);
    } else {
        spinlock_acquire(&target->parent->lock);
        spinlock_acquire(&e->parent->lock);
    }
    // Address order makes two CPUs that lock the same pair agree on which comes first.
    if (e < target) {
        spinlock_acquire(&e->lock);
        spinlock_acquire(&target->lock);
    } else {
        spinlock_acquire(&target->lock);
        spinlock_acquire(&e->lock);
    }
}

// The parents direntry_move_lock took: one when the entry was a root or stayed in its directory.
void direntry_move_unlock_parents(direntry* e_parent, direntry* t_parent, bool was_root) {
    spinlock_release(&t_parent->lock);
    if (!was_root && e_parent != t_parent) spinlock_release(&e_parent->lock);
}

// Names kept outside the entries change hands by swapping pointers. An inline name has to be
// copied, because a pointer into the other entry's inline_name would follow that entry's lifetime
// and later changes. The + 1 in the copies carries the terminating null.
void direntry_names_switch(direntry* e, direntry* target) {
    bool e_inline = e->name.name == e->inline_name;
    bool t_inline = target->name.name == target->inline_name;
    if (!e_inline && !t_inline) {
        const char* p = e->name.name;
        e->name.name = target->name.name;
        target->name.name = p;
    } else if (e_inline && !t_inline) {
        // The target's inline buffer is free to overwrite, since its current name lives outside;
        // e's name is copied there before e gives up its own pointer.
        memcpy(target->inline_name, e->name.name, e->name.length + 1);
        e->name.name = target->name.name;
        target->name.name = target->inline_name;
    } else if (!e_inline && t_inline) {
        memcpy(e->inline_name, target->name.name, target->name.length + 1);
        target->name.name = e->name.name;
        e->name.name = e->inline_name;
    } else {
        // With both names inline only e changes: after moving "a" onto "bcd" both entries read
        // "bcd" with length 3. The return skips the length swap, which would leave the target with
        // length 1 for those bytes.
        memcpy(e->inline_name, target->name.name, target->name.length + 1);
        e->name.length = target->name.length;
        return;
    }
    u32 l = e->name.length;
    e->name.length = target->name.length;
    target->name.length = l;
}

}  // namespace

// The caller holds the rename lock and none of the locks of the two entries or their parents.
// Afterwards e stands hashed in the target's place, and the target is unhashed and sits where e
// was, or is a root if e was one.
void direntry_move_locked(direntry* e, direntry* target) {
    if (!e->inode)
        log_printf(KERN_WARNING "VFS: moving negative entry %s\n", e->name.name);
    // Moving an entry below itself would make a parent cycle, and the walks that climb to a root
    // would never end.
    KERN_ASSERT(!is_ancestor(e, target) && !is_ancestor(target, e));
    direntry* e_parent = e->parent;
    direntry* t_parent = target->parent;
    bool was_root = direntry_is_root(e);
    direntry_move_lock(e, target);
    // Each sequence goes from even to odd here and on to the next even value at the end, say 4, 5,
    // 6. A reader that sampled 4 before the move therefore fails its recheck even if it looks only
    // after the move is over.
    sequence_bump(e);
    sequence_bump(target);
    // Out of the old bucket and into the target's place; the target leaves the hash.
    direntry_hash_out(e);
    e->flags &= ~de_disconnected;
    // The new parent and hash are passed in because e's own fields still hold the old ones at this
    // point.
    direntry_hash_in_at(e, t_parent, target->name.hash);
    if (direntry_is_hashed(target))
        direntry_hash_out(target);
    if (!was_root)
        list_del(&e->child_link);
    list_del(&target->child_link);
    direntry_names_switch(e, target);
    u32 h = e->name.hash;
    e->name.hash = target->name.hash;
    target->name.hash = h;
    // Parent references need no counting here: an entry holds one on its parent, and swapping
    // parents swaps the holders. A former root held none, so e takes over the target's reference
    // and the target, now its own parent, holds none.
    if (was_root) {
        e->parent = t_parent;
        target->parent = target;
        list_init(&target->child_link);
    } else {
        e->parent = t_parent;
        target->parent = e_parent;
        list_add(&target->child_link, &target->parent->children);
    }
    list_add(&e->child_link, &e->parent->children);
    sequence_bump(e);
    sequence_bump(target);
    direntry_move_unlock_parents(e_parent, t_parent, was_root);
    spinlock_release(&target->lock);
    // Done while e is still locked, because it changes e->flags, and after the parent pointer is
    // final.
    parent_watch_update(e);
    spinlock_release(&e->lock);
}

void direntry_move(direntry* e, direntry* target) {
    seq_lock_write(&path_rename_sequence);
    direntry_move_locked(e, target);
    seq_unlock_write(&path_rename_sequence);
}

// Gives the child of upper on the path down to lower, not upper itself: for a/b/c with upper a and
// lower c the result is b. Null means that lower is not below upper.
direntry* direntry_ancestor(direntry* upper, direntry* lower) {
    for (direntry* p = lower; !direntry_is_root(p); p = p->parent)
        if (p->parent == upper)
            return p;
    return nullptr;
}

int direntry_is_subdir(direntry* fresh, direntry* old) {
    if (fresh == old)
        return 1;
    for (;;) {
        // No lock is taken: the read section keeps the entries on the path in memory, and an
        // answer is used only if no rename ran during the climb.
        u32 s = seq_read_begin(&path_rename_sequence.sequence);
        rcu_reader_enter();
        int r = (old == fresh) || is_ancestor(old, fresh);
        rcu_reader_exit();
        if (!seq_read_retry(&path_rename_sequence.sequence, s))
            return r;
    }
}

// Returns the error if inode is one, the reconnected alias if it took the entry's place, or null
// if the entry itself was used. In the alias case the entry is left unhashed for the caller to
// drop.
direntry* direntry_splice_alias(inode_record* inode, direntry* entry) {
    if (is_err(inode))
        return reinterpret_cast<direntry*>(inode);
    if (inode && mode_is_dir(inode->mode)) {
        spinlock_acquire(&inode->lock);
        direntry* alias = direntry_find_alias_locked(inode, true);
        if (alias) {
            KERN_ASSERT(alias->flags & de_disconnected);
            spinlock_release(&inode->lock);
            sechook_direntry_instantiate(alias, inode);
            direntry_move(alias, entry);
            // The alias already holds its own inode reference, so the caller's is surplus; on the
            // other paths the entry keeps it.
            inode_put(inode);
            return alias;
        }
        // Still under the inode lock that covered the alias search, so no other alias can be
        // attached between finding none and adding this one.
        direntry_instantiate_locked(entry, inode);
        spinlock_release(&inode->lock);
    } else {
        direntry_instantiate(entry, inode);
        sechook_direntry_instantiate(entry, inode);
        direntry_rehash(entry);
        return nullptr;
    }
    sechook_direntry_instantiate(entry, inode);
    direntry_rehash(entry);
    return nullptr;
}

// Puts the inode under the exact name given, which may differ from the entry's own name. A
// negative entry already cached under that name is reused; one with an inode wins, and the
// caller's inode reference is dropped.
direntry* direntry_add_ci(direntry* entry, inode_record* inode, name_record* name) {
    direntry* found = direntry_hash_lookup(entry->parent, name);
    if (!found) {
        direntry* fresh = direntry_alloc_child(entry->parent, name);
        if (!fresh) {
            inode_put(inode);
            return err_ptr<direntry>(-enomem);
        }
        direntry* other = direntry_splice_alias(inode, fresh);
        if (other) {
            direntry_put(fresh);
            return other;
        }
        return fresh;
    }
    if (found->inode) {
        KERN_ASSERT(found->inode == inode || (bad_inode_test(found->inode) && bad_inode_test(inode)));
        inode_put(inode);
        return found;
    }
    if (found->flags & de_need_lookup)
        direntry_clear_needs_lookup(found);
    direntry* other = direntry_splice_alias(inode, found);
    if (other) {
        direntry_put(found);
        return other;
    }
    return found;
}

direntry* direntry_materialise(direntry* entry, inode_record* inode) {
    KERN_ASSERT(!direntry_is_hashed(entry));
    if (!inode) {
        direntry_instantiate(entry, nullptr);
        direntry_rehash(entry);
        return nullptr;
    }
    if (mode_is_dir(inode->mode)) {
        spinlock_acquire(&inode->lock);
        direntry* alias = direntry_find_alias_locked(inode, false);
        if (alias) {
            // The ancestry test and the move are one step under the rename lock (and the inode
            // lock keeps the alias the inode's): a rename in between could otherwise make the
            // alias an ancestor of the entry after it was found not to be.
            seq_lock_write(&path_rename_sequence);
            int err = 0;
            sleeping_mutex* taken[2] = {};
            // Placing the alias below its own descendant would close a loop, so this test comes
            // before either kind of move.
            if (is_ancestor(alias, entry)) {
                err = -eloop;
            } else if (direntry_is_root(alias) || alias->parent == entry->parent) {
                direntry_move_locked(alias, entry);
            } else {
                // Spin locks are held: the mutexes that keep the alias's parent still may only
                // be tried.
                superblock_record* sb = inode->sb;
                inode_record* ap = alias->parent->inode;
                // If either try fails, or the alias's parent has no inode, the result is -ebusy. A
                // rename mutex taken alone is still in taken[0] and is released below.
                if (mutex_try_acquire(&sb->rename_mutex)) {
                    taken[0] = &sb->rename_mutex;
                    if (ap && mutex_try_acquire(&ap->mutex))
                        taken[1] = &ap->mutex;
                }
                if (taken[1])
                    direntry_move_locked(alias, entry);
                else
                    err = -ebusy;
            }
            seq_unlock_write(&path_rename_sequence);
            spinlock_release(&inode->lock);
            // Released in the reverse order of taking, and only after the spin locks are gone.
            for (sleeping_mutex* m : {taken[1], taken[0]})
                if (m)
                    mutex_release(m);
            if (err) {
                // Only loops are logged, at most 10 in 5 seconds; -ebusy goes back to the caller
                // silently.
                static ratelimit_state loop_reports = KERN_RATELIMIT_INIT(5 * ticks_per_second, 10);
                if (err == -eloop && ratelimit_allow(&loop_reports, "direntry_materialise"))
                    log_printf(KERN_ERR "VFS: lookup of %s on %s (%s) loops\n", entry->name.name,
                               entry->sb->type ? entry->sb->type->name : "?", entry->sb->id);
                direntry_put(alias);
                return err_ptr<direntry>(err);
            }
            inode_put(inode);
            return alias;
        }
        spinlock_release(&inode->lock);
    }
    direntry* other = direntry_instantiate_unique(entry, inode);
    direntry* chosen = other ? other : entry;
    KERN_ASSERT(!direntry_is_hashed(chosen));
    direntry_rehash(chosen);
    if (!other)
        sechook_direntry_instantiate(entry, inode);
    return other;
}

}  // namespace kern
