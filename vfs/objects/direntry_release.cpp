// Dropping directory-entry references, the unused lists, killing entries, shrinking a
// superblock's entries, emptying subtrees and the teardown at unmount.
//
//   in use (count > 0) -> unused (count 0, on the superblock's list, maybe referenced)
//     -> on a private shrink list (0x400) -> killed (0x100000) -> freed
#include "base/assertion.h"
#include "base/hw.h"
#include "base/log.h"
#include "base/preempt.h"
#include "core/log/warn.h"
#include "sched/rcu/rcu.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_event.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"

namespace kern {

// Ends the life of directory entries: the last put either parks an entry on its superblock's
// unused list or kills it, and killing drops the reference it held on its parent, which may kill
// that in turn. Pruning and shrinking first gather entries on private lists, then kill them
// through direntry_dispose_list. Locks nest as inode, parent, entry, and then this one, which
// guards unused_link and the unused counts; code that already holds a later lock may only try an
// earlier one and starts again on failure. Unmount has its own bottom-up teardown.
spinlock_line direntry_lru_lock = {SPINLOCK_INIT("direntry_lru_lock"), {}};

namespace {

// The entry is locked and on no list; callers test that first, since linking it twice would
// corrupt the list and the counts. New entries go to the front, while pruning takes from the tail.
void lru_add(direntry* e) {
    spinlock_guard g(&direntry_lru_lock);
    list_add(&e->unused_link, &e->sb->unused_entries);
    e->sb->unused_entry_count++;
    direntry_stats.unused++;
}

// The counts also cover entries on private shrink lists, because moving an entry there leaves them
// alone. This is the one place that lowers them, whichever list the entry was on.
void direntry_lru_remove_locked(direntry* e) {
    list_del_init(&e->unused_link);
    e->flags &= ~de_shrink_list;
    e->sb->unused_entry_count--;
    direntry_stats.unused--;
}

// The prune routine runs only for an entry that is on a list, and before the list lock is taken.
// The unlocked look is a shortcut; the test under the lock decides.
void direntry_lru_prune(direntry* e) {
    if (list_empty(&e->unused_link))
        return;
    if (e->flags & de_op_prune)
        e->ops->prune(e);
    spinlock_guard g(&direntry_lru_lock);
    if (!list_empty(&e->unused_link))
        direntry_lru_remove_locked(e);
}

// Enters with the inode and the entry locked and releases both. The inode reference is dropped
// last, with no lock held, since it may be the final one; an entry with its own inode_put routine
// does the dropping there.
void detach_inode_and_unlock(direntry* e, inode_record* inode) {
    e->inode = nullptr;
    list_del_init(&e->alias_link);
    // Adding 2 keeps the value even: 6 becomes 8, so readers never wait on it, yet one that
    // sampled 6 with the old inode fails its recheck.
    __atomic_store_n(&e->sequence, e->sequence + 2, __ATOMIC_RELEASE);
    spinlock_release(&e->lock);
    spinlock_release(&inode->lock);
    if (__atomic_load_n(&inode->link_count, __ATOMIC_RELAXED) == 0) fs_event_inode_removed(inode);
    if (e->ops && e->ops->inode_put)
        e->ops->inode_put(e, inode);
    else
        inode_put(inode);
}

// The entry, its inode and its parent are locked: the entry leaves its parent and inode and is
// freed. Returns the parent, whose reference the entry held (null for a root).
direntry* direntry_kill(direntry* e, direntry* parent) {
    if (parent)
        list_del(&e->child_link);
    // Set before the parent's lock is released, so that a walk climbing back from this entry,
    // which tests the flag under that lock, cannot go on through its unlinked child_link.
    e->flags |= de_killed;
    if (parent)
        spinlock_release(&parent->lock);
    if (inode_record* inode = e->inode)
        detach_inode_and_unlock(e, inode);
    else
        spinlock_release(&e->lock);
    direntry_free(e);
    return parent;
}

// With the entry locked: takes its inode's and parent's locks without waiting and kills it
// (lowering its count when asked). On a failed try-lock the entry is unlocked and *retry set.
direntry* try_kill(direntry* e, bool drop_ref, bool* retry) {
    *retry = false;
    // The entry is already locked, and both the inode and the parent come before it in the lock
    // order, so waiting for either could deadlock.
    inode_record* inode = e->inode;
    if (inode && !spinlock_try_acquire(&inode->lock)) {
        spinlock_release(&e->lock);
        *retry = true;
        return nullptr;
    }
    direntry* parent = direntry_is_root(e) ? nullptr : e->parent;
    if (parent && !spinlock_try_acquire(&parent->lock)) {
        if (inode)
            spinlock_release(&inode->lock);
        spinlock_release(&e->lock);
        *retry = true;
        return nullptr;
    }
    // The count is lowered only once every lock is in hand: after a failed try the caller still
    // owns its reference and can start over.
    if (drop_ref)
        e->count--;
    direntry_lru_prune(e);
    direntry_unhash_locked(e);
    return direntry_kill(e, parent);
}

// Kills the ancestors the killed entry held, as long as they have no other users.
void prune_ancestors(direntry* parent) {
    // Unlike direntry_put, this does not park an ancestor on the unused list. With c in a/b/c
    // killed, b at count 1 and a at 3, b is killed too, a drops to 2 and the loop ends.
    while (parent) {
        spinlock_acquire(&parent->lock);
        if (parent->count > 1) {
            parent->count--;
            spinlock_release(&parent->lock);
            return;
        }
        bool retry;
        direntry* next = try_kill(parent, true, &retry);
        // The parent is unlocked again and its count untouched, so the next round must test the
        // count afresh.
        if (retry) {
            cpu_relax();
            continue;
        }
        parent = next;
    }
}

// Destroys a private list of unused entries (0x400 set on each).
void direntry_dispose_list(list_node* list) {
    for (;;) {
        // The read section keeps the tail entry's memory while its lock is taken.
        rcu_reader_enter();
        spinlock_acquire(&direntry_lru_lock);
        if (list_empty(list)) {
            spinlock_release(&direntry_lru_lock);
            rcu_reader_exit();
            return;
        }
        direntry* e = list_last_entry(list, direntry, unused_link);
        // An entry's lock comes before the list lock, so the list lock is dropped to take the
        // entry's and then taken again.
        spinlock_release(&direntry_lru_lock);
        spinlock_acquire(&e->lock);
        spinlock_acquire(&direntry_lru_lock);
        // In the gap the entry may have been taken off or killed by someone else; only if it is
        // still the tail does it belong to this list.
        bool still = !list_empty(list) && list_last_entry(list, direntry, unused_link) == e;
        // Somebody took a reference after the entry was listed: it leaves the list alive, and its
        // last put decides what becomes of it.
        if (still && e->count)
            direntry_lru_remove_locked(e);
        spinlock_release(&direntry_lru_lock);
        rcu_reader_exit();
        if (!still || e->count) {
            spinlock_release(&e->lock);
            continue;
        }
        bool retry;
        // The count is already 0, so there is no reference to drop. On a failed try the entry
        // stays on the list and the next round picks it up again.
        direntry* parent = try_kill(e, false, &retry);
        if (retry) {
            cpu_relax();
            continue;
        }
        prune_ancestors(parent);
    }
}

// Subtree walks hold at most a parent's and one child's locks. The first pass runs beside
// renames, watching the rename counter; when a rename moved something under it (or an entry
// it climbed back to was killed) the walk is repeated with the rename lock held, unless
// `retry_ends` says what was done so far is enough for the caller.
enum walk_action { walk_continue, walk_skip, walk_stop };

// Climbs from `child` (locked) to its parent (returned locked), or gives null with neither
// locked when the child moved or was killed meanwhile, or, with `seq` (the first pass), when
// a rename happened since the sample.
direntry* direntry_ascend(direntry* child, const u32* seq) {
    // Read while the child is still locked. The child must then be let go before the parent's lock
    // is waited for, as the parent comes first in the order.
    direntry* parent = child->parent;
    rcu_reader_enter();   // the child's memory stays while it is unlocked
    spinlock_release(&child->lock);
    spinlock_acquire(&parent->lock);
    // A child that moved or was killed has a child_link that no longer leads on through this
    // parent's list. Holding the rename lock rules out moves but not kills, so the second pass can
    // fail here too.
    if (child->parent != parent || (child->flags & de_killed) ||
        (seq && seq_read_retry(&path_rename_sequence.sequence, *seq))) {
        spinlock_release(&parent->lock);
        rcu_reader_exit();
        return nullptr;
    }
    rcu_reader_exit();
    return parent;
}

// Depth first without recursion: enter sees an entry with it and its parent locked, leave sees one
// after its children with only that entry locked, and the root is given to neither. For a root
// holding a (with a1) and b the calls are enter a, enter a1, leave a, enter b. A repeated walk
// calls both again for the same entries, so they must stand that. True means that enter stopped
// the walk.
template <typename Enter, typename Leave, typename RetryEnds>
bool subtree_walk(direntry* root, Enter enter, Leave leave, RetryEnds retry_ends) {
    bool locked = false;
    u32 sample = seq_read_begin(&path_rename_sequence.sequence);
    for (;;) {
        const u32* seq = locked ? nullptr : &sample;
        direntry* this_parent = root;
        spinlock_acquire(&root->lock);
        list_node* next = root->children.next;
        bool done = true, stopped = false;
        for (;;) {
            while (next != &this_parent->children) {
                direntry* child = container_of(next, direntry, child_link);
                // Fetched under the parent's lock, before the child is handed to enter.
                next = next->next;
                spinlock_acquire(&child->lock);
                walk_action a = enter(child);
                if (a == walk_stop) {
                    spinlock_release(&child->lock);
                    stopped = true;
                    break;
                }
                // The child's lock is kept and becomes the lock of the new parent, so the walk is
                // never without a lock on the way down. A skipped or childless entry gets no leave
                // call.
                if (a == walk_continue && !list_empty(&child->children)) {
                    spinlock_release(&this_parent->lock);
                    this_parent = child;
                    next = child->children.next;
                    continue;
                }
                spinlock_release(&child->lock);
            }
            if (stopped || this_parent == root)
                break;
            direntry* child = this_parent;
            leave(child);
            // The next sibling is read under the parent's lock, once the child is known to
            // be still there.
            this_parent = direntry_ascend(child, seq);
            if (!this_parent) {
                done = false;
                break;
            }
            next = child->child_link.next;
        }
        if (done) {
            spinlock_release(&this_parent->lock);
            // A stop counts even if a rename ran meanwhile. A complete first pass does not, since
            // a moved subtree could have been missed.
            if (stopped || locked || !seq_read_retry(&path_rename_sequence.sequence, sample)) {
                if (locked)
                    seq_unlock_write(&path_rename_sequence);
                return stopped;
            }
        }
        // A pass that already holds the rename lock and lost its place to a kill simply starts
        // again with the lock still held.
        if (!locked) {
            if (retry_ends())
                return false;
            seq_lock_write(&path_rename_sequence);
            locked = true;
        }
    }
}

}  // namespace

// Takes an entry off its list without calling the prune routine.
void direntry_lru_remove(direntry* e) {
    if (list_empty(&e->unused_link))
        return;
    spinlock_guard g(&direntry_lru_lock);
    if (!list_empty(&e->unused_link))
        direntry_lru_remove_locked(e);
}

void direntry_put(direntry* e) {
    while (e) {
        // True means other references remained and this one is gone; the entry's lock is needed
        // only for what may be the last.
        if (direntry_put_if_not_last(e))
            return;
        spinlock_acquire(&e->lock);
        KERN_ASSERT(e->count != 0);
        // Another reference may have been taken before the lock was, so the count is looked at
        // again.
        if (e->count > 1) {
            e->count--;
            spinlock_release(&e->lock);
            return;
        }
        // No lookup can find an unhashed entry again, so keeping it would only hold memory.
        bool kill = ((e->flags & de_op_delete) && e->ops->delete_test(e)) || !direntry_is_hashed(e);
        if (!kill) {
            // The mark earns the entry one more round in direntry_sb_prune; one that still needs
            // its lookup does not get it.
            if (!(e->flags & de_need_lookup))
                e->flags |= de_referenced;
            // An entry taken into use again can still be on the list from before, and then it
            // keeps its place.
            if (list_empty(&e->unused_link))
                lru_add(e);
            e->count--;
            spinlock_release(&e->lock);
            return;
        }
        bool retry;
        direntry* parent = try_kill(e, true, &retry);
        if (retry) {
            cpu_relax();
            continue;
        }
        // The killed entry's reference on its parent is put by the next round, so a deep chain
        // costs no stack. A root gives null and ends the loop.
        e = parent;
    }
}

void direntry_delete(direntry* e) {
    // Worked out first, because detaching the inode below clears e->inode.
    u32 dir_bit = e->inode && mode_is_dir(e->inode->mode) ? fs_event_is_dir : 0;
    for (;;) {
        spinlock_acquire(&e->lock);
        // The caller is the only user: the entry loses its inode but stays hashed, so it remains
        // as a negative entry.
        if (e->count == 1) {
            inode_record* inode = e->inode;
            if (inode && !spinlock_try_acquire(&inode->lock)) {
                spinlock_release(&e->lock);
                cpu_relax();
                continue;
            }
            e->flags &= ~de_cant_mount;
            if (inode)
                detach_inode_and_unlock(e, inode);
            else
                spinlock_release(&e->lock);
            fs_event_parent_notify(nullptr, e, 0x200 | dir_bit);
            return;
        }
        // Others still use the entry, so it keeps its inode for them and only disappears from
        // lookups.
        direntry_unhash_locked(e);
        spinlock_release(&e->lock);
        fs_event_parent_notify(nullptr, e, 0x200 | dir_bit);
        return;
    }
}

int direntry_invalidate(direntry* e) {
    spinlock_acquire(&e->lock);
    if (!direntry_is_hashed(e)) {
        spinlock_release(&e->lock);
        return 0;
    }
    // Each child holds a reference on e, so dropping the unused ones below it may bring the count
    // down to the caller's own. The walk locks e itself, hence the release.
    if (!list_empty(&e->children)) {
        spinlock_release(&e->lock);
        direntry_subtree_shrink(e);
        spinlock_acquire(&e->lock);
    }
    // A count above 1 means users besides the caller, which matters only for a directory: a file
    // in use is unhashed all the same. On -ebusy the entry stays hashed, though unused entries
    // below it may already be gone.
    if ((e->count > 1 && e->inode && mode_is_dir(e->inode->mode)) || direntry_is_mountpoint(e)) {
        spinlock_release(&e->lock);
        return -ebusy;
    }
    direntry_unhash_locked(e);
    spinlock_release(&e->lock);
    return 0;
}

// Repeats until a walk finds nothing more to collect. A directory whose count comes from its
// children is not collected itself; prune_ancestors takes it once the last of them is killed.
void direntry_subtree_shrink(direntry* parent) {
    for (;;) {
        list_node dispose = KERN_LIST_HEAD_INIT(dispose);
        u32 found = 0;
        subtree_walk(
            parent,
            [&](direntry* c) {
                if (c->count) {
                    spinlock_guard g(&direntry_lru_lock);
                    // Entries in use are weeded off the unused list in passing; those on a shrink
                    // list are left to that list's owner.
                    if (!list_empty(&c->unused_link) && !(c->flags & de_shrink_list))
                        direntry_lru_remove_locked(c);
                } else if (!(c->flags & de_shrink_list)) {
                    spinlock_guard g(&direntry_lru_lock);
                    // An entry on no list is not in the counts yet, and its later removal will
                    // lower them.
                    if (list_empty(&c->unused_link)) {
                        c->sb->unused_entry_count++;
                        direntry_stats.unused++;
                    }
                    list_move_tail(&c->unused_link, &dispose);
                    c->flags |= de_shrink_list;
                    found++;
                }
                // No walk runs unbounded: with work found and a reschedule due, what was found
                // is disposed of first and the walk starts again.
                return found && need_resched() ? walk_stop : walk_continue;
            },
            [](direntry*) {}, [&] { return found != 0; });
        // Zero means the walk covered the whole subtree: a stop, or settling for an interrupted
        // pass, needs something found.
        if (!found)
            return;
        direntry_dispose_list(&dispose);
    }
}

void direntry_subtree_release(direntry* root) {
    // The flag makes the drop happen once per entry however often the walk starts again: a count
    // lowered from 2 to 1 in the first pass stays 1 in the second.
    auto release_one = [](direntry* c) {
        if (!(c->flags & de_subtree_counted)) {
            c->flags |= de_subtree_counted;
            c->count--;
        }
    };
    subtree_walk(
        root,
        [&](direntry* c) {
            // Nothing below an unhashed or negative entry is visited, so the counts there stay as
            // they are.
            if (!direntry_is_hashed(c) || !c->inode)
                return walk_skip;
            if (list_empty(&c->children))
                release_one(c);
            return walk_continue;
        },
        release_one, [] { return false; });
}

int direntry_tree_has_mounts(direntry* parent) {
    // The walk never hands its root to the callback, so the root is tested here.
    if (parent->flags & de_mounted)
        return 1;
    return subtree_walk(
               parent, [](direntry* c) { return (c->flags & de_mounted) ? walk_stop : walk_continue; },
               [](direntry*) {}, [] { return false; })
               ? 1
               : 0;
}

// The caller needs its own reference on the inode, because killing an alias drops that alias's
// reference and the scan then locks the inode again.
void direntry_prune_aliases(inode_record* inode) {
restart:
    spinlock_acquire(&inode->lock);
    list_for_each_entry(a, &inode->aliases, direntry, alias_link) {
        spinlock_acquire(&a->lock);
        if (a->count == 0) {
            // The borrowed reference keeps the alias until direntry_put, which must run without
            // these locks; being unhashed, the alias is then killed rather than parked. The list
            // may change once the inode is unlocked, so the scan starts over.
            a->count = 1;
            direntry_unhash_locked(a);
            spinlock_release(&a->lock);
            spinlock_release(&inode->lock);
            direntry_put(a);
            goto restart;
        }
        spinlock_release(&a->lock);
    }
    spinlock_release(&inode->lock);
}

// The count limits the entries sent for disposal, not those looked at. With count 2 and A
// (referenced), B, C, D from the tail, A loses its mark and is set aside, B and C are disposed of,
// and D is not reached.
void direntry_sb_prune(superblock_record* sb, int count) {
    if (count <= 0)
        return;
    list_node referenced = KERN_LIST_HEAD_INIT(referenced);
    list_node dispose = KERN_LIST_HEAD_INIT(dispose);
    spinlock_acquire(&direntry_lru_lock);
    while (!list_empty(&sb->unused_entries)) {
        direntry* e = list_last_entry(&sb->unused_entries, direntry, unused_link);
        KERN_ASSERT(e->sb == sb);
        // The list lock is held and comes after the entry's, so only a try is allowed; dropping
        // the list lock lets the entry's holder get on.
        if (!spinlock_try_acquire(&e->lock)) {
            spinlock_release(&direntry_lru_lock);
            cpu_relax();
            spinlock_acquire(&direntry_lru_lock);
            continue;
        }
        if (e->flags & de_referenced) {
            e->flags &= ~de_referenced;
            list_move(&e->unused_link, &referenced);
            spinlock_release(&e->lock);
            continue;
        }
        list_move_tail(&e->unused_link, &dispose);
        e->flags |= de_shrink_list;
        spinlock_release(&e->lock);
        if (--count == 0)
            break;
    }
    // The spared entries return ahead of the rest, so the next prune reaches them last.
    list_splice_init(&referenced, &sb->unused_entries);
    spinlock_release(&direntry_lru_lock);
    direntry_dispose_list(&dispose);
}

// Referenced marks are ignored here. The loop looks again after each batch, as entries may have
// been put on the list while it was disposed of.
void direntry_sb_shrink_all(superblock_record* sb) {
    for (;;) {
        list_node tmp = KERN_LIST_HEAD_INIT(tmp);
        spinlock_acquire(&direntry_lru_lock);
        list_splice_init(&sb->unused_entries, &tmp);
        list_for_each_entry(e, &tmp, direntry, unused_link) e->flags |= de_shrink_list;
        spinlock_release(&direntry_lru_lock);
        if (list_empty(&tmp))
            return;
        direntry_dispose_list(&tmp);
    }
}

namespace {

// Frees from the leaves up: for a top holding a (with a1) and b the order is a1, a, b, top.
void direntry_umount_subtree_shrink(direntry* top) {
    direntry* e = top;
    for (;;) {
        while (!list_empty(&e->children))
            e = list_first_entry(&e->children, direntry, child_link);
        for (;;) {
            direntry_lru_prune(e);
            direntry_unhash(e);
            // Each freed child has already taken its reference off the parent, so anything left
            // here belongs to an outside user and the unmount cannot go on.
            if (e->count) {
                log_printf(KERN_ERR "entry %s of %s (%s) still in use (%u) at unmount\n", e->name.name,
                           e->sb->type ? e->sb->type->name : "?", e->sb->id, e->count);
                KERN_ASSERT(false);
            }
            direntry* parent = direntry_is_root(e) ? nullptr : e->parent;
            if (parent) {
                spinlock_guard g(&parent->lock);
                list_del(&e->child_link);
                parent->count--;
            }
            e->flags |= de_killed;
            if (inode_record* inode = e->inode) {
                spinlock_acquire(&inode->lock);
                spinlock_acquire(&e->lock);
                detach_inode_and_unlock(e, inode);
            }
            bool last = e == top;
            direntry_free(e);
            if (last || !parent)
                return;
            e = parent;
            // Siblings remain, so the outer loop descends again; otherwise the parent has become a
            // leaf and is freed next.
            if (!list_empty(&e->children))
                break;
        }
    }
}

}  // namespace

void direntry_umount_shrink(superblock_record* sb) {
    // A read lock can be had only if nobody holds the semaphore for writing, so success here
    // proves the caller's mistake.
    if (rw_sem_try_read(&sb->umount_sem)) {
        rw_sem_release_read(&sb->umount_sem);
        KERN_ASSERT(false);  // the unmount semaphore must be held for writing
    }
    direntry* root = sb->root;
    sb->root = nullptr;
    {
        spinlock_guard g(&root->lock);
        // Drops the superblock's reference on the root, which the teardown expects to find at 0
        // once its children are gone.
        root->count--;
    }
    direntry_umount_subtree_shrink(root);
    for (;;) {
        spinlock_acquire(&direntry_lru_lock);
        // Disconnected trees do not hang below the root, so they are taken down one by one from
        // their own chain. Bit 0 of the chain word is the lock bit and is masked off the address;
        // the unhashing of each top entry brings the next one to the front.
        uptr first = __atomic_load_n(&sb->disconnected, __ATOMIC_ACQUIRE) & ~uptr(1);
        spinlock_release(&direntry_lru_lock);
        if (!first)
            break;
        direntry_umount_subtree_shrink(container_of(reinterpret_cast<direntry_hash_link*>(first), direntry, hash));
    }
}

}  // namespace kern
