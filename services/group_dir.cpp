// Group directories: making a group gives it a state of every subsystem bound to its
// hierarchy and a directory of control files; removing one waits until no subsystem holds
// a reference on its states. The group's memory lives until its directory's inode goes.
#include "base/assertion.h"
#include "base/hw.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/sched_api.h"
#include "core/identity/credentials.h"
#include "memory/objects/sized_alloc.h"
#include "sched/rcu/rcu.h"
#include "services/control_group.h"
#include "services/group_internal.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/simple_fs.h"
#include "vfs/objects/superblock.h"
#include "x86/task/thread.h"

namespace kern {

// How a blocked removal sleeps. group_remove_dir calls it with its wait entry already queued and
// the tree lock released, and looks at the group again when it returns.
void (*group_rmdir_pause)() = run_scheduler;

namespace {

// Valid only for directory inodes: on a control file the same field points to its
// group_control_file.
control_group* dir_group(const inode_record* dir) { return static_cast<control_group*>(dir->private_data); }

// Callers hold the tree lock, so the subsystem list is the same when taking and releasing. Sibling
// lists change only with all these mutexes held, so holding any single one is enough to keep them
// still.
void all_hierarchy_mutexes(group_hierarchy* h, bool take) {
    list_for_each_entry(ss, &h->subsystems, group_subsystem_ops, sibling) {
        if (take) mutex_acquire(&ss->hierarchy_mutex);
        else mutex_release(&ss->hierarchy_mutex);
    }
}

// The directory of a new group: -17 when the name is taken.
int group_dir_create(direntry* entry, u16 mode, control_group* g) {
    if (entry->inode) return -eexist;
    inode_record* inode = group_inode_new(entry->sb, u16(inode_mode_directory | (mode & 07777)));
    if (!inode) return -enomem;
    inode->private_data = g;
    // Two links, as for any new directory: its name and its own dot entry. The parent gains one
    // for the child's dot-dot. group_remove_dir takes back all three.
    inode_link_set(inode, 2);
    inode_link_inc(entry->parent->inode);
    direntry_instantiate(entry, inode);
    direntry_hold(entry);  // the name's own reference, dropped at removal
    g->entry = entry;
    return 0;
}

void states_destroy(control_group* g) {
    list_for_each_entry(ss, &g->hierarchy->subsystems, group_subsystem_ops, sibling) {
        group_subsystem_state* s = g->states[ss->id];
        // Empty slots are skipped so that this also serves group_create_dir when it fails partway
        // through the subsystems.
        if (!s) continue;
        // The id goes first, while the state it belongs to still exists.
        group_state_id_free(ss, s);
        ss->destroy(ss, g);
        g->states[ss->id] = nullptr;
    }
}

// Removable: no children and no membership set in use points here.
bool group_busy(const control_group* g) {
    if (!list_empty(&g->children)) return true;
    // A linked set whose count has already fallen to 0 does not keep the group; one with a single
    // reference does.
    list_for_each_entry(l, &g->membership_links, membership_link, group_link)
        if (__atomic_load_n(&l->set->count, __ATOMIC_ACQUIRE) >= 1) return true;
    return false;
}

// With interrupts off, so that nobody takes a reference between the check and the exchange:
// every state at exactly its base reference goes to 0 and is marked removed, or none does.
bool states_retire(control_group* g) {
    u32 flags = irq_save();
    bool busy = false;
    group_subsystem_ops* retired[group_subsystem_slots];
    int n = 0;
    list_for_each_entry(ss, &g->hierarchy->subsystems, group_subsystem_ops, sibling) {
        group_subsystem_state* s = g->states[ss->id];
        KERN_ASSERT(s);
        // Set afresh for each state, because a failed exchange overwrites the expected value.
        s32 one = 1;
        s32 now = __atomic_load_n(&s->count, __ATOMIC_ACQUIRE);
        KERN_ASSERT(now != 0);
        if (now >= 2 || !__atomic_compare_exchange_n(&s->count, &one, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            busy = true;
            break;
        }
        retired[n++] = ss;
    }
    // With counts 1, 1 and 2, the first two are brought to 0, the third reports busy, and both are
    // put back to 1 here. The removed mark is set only when every state was claimed.
    for (int i = 0; i < n; i++) {
        group_subsystem_state* s = g->states[retired[i]->id];
        if (busy) __atomic_store_n(&s->count, 1, __ATOMIC_RELEASE);
        else __atomic_fetch_or(&s->flags, group_state_removed, __ATOMIC_ACQ_REL);
    }
    irq_restore(flags);
    return !busy;
}

// Drops every regular file of the directory (its inode mutex held).
void group_dir_clear(direntry* dir) {
    // Each round starts again at the head, because the locks are dropped before the victim is
    // released and the list may change. Unhashing the victim makes the search pass over it next
    // time, which is what ends the loop. Subdirectories and entries without an inode are left
    // alone.
    for (;;) {
        direntry* victim = nullptr;
        {
            spinlock_guard g(&dir->lock);
            list_for_each_entry(child, &dir->children, direntry, child_link) {
                spinlock_guard cg(&child->lock);
                if (child->inode && direntry_is_hashed(child) && mode_is_regular(child->inode->mode)) {
                    victim = direntry_hold_locked(child);
                    break;
                }
            }
        }
        if (!victim) return;
        inode_link_dec(victim->inode);
        direntry_unhash(victim);
        direntry_put(victim);  // the name's reference
        direntry_put(victim);  // ours
    }
}

bool signal_waiting() { return thread_flag_test(current_task()->stack, tif_signal_pending); }

int group_mkdir(inode_record* dir, direntry* entry, u16 mode) { return group_create_dir(dir_group(dir), entry, mode); }

// Names exist here only once something creates them, so a look-up that gets this far found
// nothing. The entry is kept without an inode, and group_dir_create or group_control_files_add may
// later give it one.
direntry* group_lookup(inode_record*, direntry* entry, void*) {
    if (entry->name.length > memfs_name_max) return err_ptr<direntry>(-enametoolong);
    // Entries of the file system come with its operations (the super block's default).
    if (!entry->ops) direntry_ops_set(entry, &group_entry_ops);
    direntry_instantiate(entry, nullptr);
    // It must be hashed before it becomes a file, since group_dir_clear ignores unhashed entries.
    direntry_rehash(entry);
    return nullptr;
}

// The callback gets only the embedded head; subtracting the field's offset gives the start of the
// group's allocation.
void group_free_rcu(rcu_callback_head* head) {
    object_free(reinterpret_cast<char*>(head) - __builtin_offsetof(control_group, rcu));
}

// A group directory's inode goes: the group's states and memory go with it.
void group_dentry_release(direntry*, inode_record* inode) {
    control_group* g = mode_is_dir(inode->mode) ? dir_group(inode) : nullptr;
    // Control files give null here, and a top group has no parent; both go straight to inode_put.
    if (g && g->parent) {
        KERN_ASSERT(group_is_removed(g));
        // Readers that reached a state under RCU finish before the states are destroyed. The
        // group's own memory waits for a further grace period through rcu_defer_call.
        rcu_wait_grace_period();
        group_hierarchy* h = g->hierarchy;
        superblock_record* sb = h->sb;
        group_tree_lock();
        states_destroy(g);
        h->group_count--;
        group_tree_unlock();
        KERN_ASSERT(list_empty(&g->pid_lists));
        rcu_defer_call(&g->rcu, group_free_rcu);
        inode->private_data = nullptr;
        // Gives back the active count taken in group_create_dir. It comes after the last use of
        // the hierarchy, which that count was keeping alive.
        sb_deactivate(sb);
    }
    inode_put(inode);
}

}  // namespace

const direntry_ops group_entry_ops = {
    .delete_test = memfs_delete_always,
    .inode_put = group_dentry_release,
};

const inode_ops group_dir_inode_ops = {
    .lookup = group_lookup,
    .mkdir = group_mkdir,
    .rmdir = group_remove_dir,
};

inode_record* group_inode_new(superblock_record* sb, u16 mode) {
    inode_record* inode = inode_new(sb);
    if (!inode) return nullptr;
    inode->number = inode_number_next();
    inode->mode = mode;
    // Ownership comes from the calling task's file system ids, so whoever makes a directory also
    // owns the control files created with it.
    inode->owner = current_creds()->fs_uid;
    inode->group = current_creds()->fs_gid;
    inode->access_time = inode->modify_time = inode->change_time = inode_time_now(inode);
    if (mode_is_dir(mode)) {
        inode->ops = &group_dir_inode_ops;
        inode->default_file_ops = &plain_dir_file_ops;
    } else {
        inode->default_file_ops = &group_control_file_ops;
    }
    return inode;
}

// Everything from group_init to the control files happens under one hold of the tree lock. On
// failure the steps are undone in reverse and the active count on the super block is returned.
int group_create_dir(control_group* parent, direntry* entry, u16 mode) {
    auto* g = static_cast<control_group*>(sized_alloc(sizeof(control_group), alloc_kernel));
    if (!g) return -enomem;
    group_hierarchy* h = parent->hierarchy;
    superblock_record* sb = h->sb;
    __atomic_fetch_add(&sb->active, 1, __ATOMIC_ACQ_REL);  // each group keeps its hierarchy

    group_tree_lock();
    group_init(g);
    g->parent = parent;
    g->hierarchy = h;
    g->top = parent->top;
    if (group_flag_test(parent, group_notify_bit)) group_flag_set(g, group_notify_bit);
    // Read once and used for both the inherited flag and the post_clone calls.
    bool clone = group_flag_test(parent, group_clone_children_bit);
    if (clone) group_flag_set(g, group_clone_children_bit);

    int err = 0;
    list_for_each_entry(ss, &h->subsystems, group_subsystem_ops, sibling) {
        group_subsystem_state* s = ss->create(ss, g);
        if (is_err(s)) {
            err = int(ptr_err(s));
            break;
        }
        group_state_init(ss, s, g);
        // A failure here leaves a state that is already set up; states_destroy removes it with the
        // earlier ones.
        if (ss->uses_ids && (err = group_state_id_alloc(ss, s, parent->states[ss->id]))) break;
        if (clone && ss->post_clone) ss->post_clone(ss, g);
    }
    // Tells the failure path whether the group reached the parent's list, since an error can come
    // before or after that point.
    bool linked = false;
    if (!err) {
        all_hierarchy_mutexes(h, true);
        list_add(&g->sibling_link, &parent->children);
        h->group_count++;
        all_hierarchy_mutexes(h, false);
        linked = true;
        err = group_dir_create(entry, mode, g);
    }
    if (!err) {
        group_flag_set(parent, group_releasable_bit);
        inode_record* dir = entry->inode;
        // group_files_populate starts with group_dir_clear, which needs this mutex.
        mutex_acquire(&dir->mutex);
        group_files_populate(g);
        mutex_release(&dir->mutex);
        group_tree_unlock();
        return 0;
    }
    if (linked) {
        all_hierarchy_mutexes(h, true);
        list_del_init(&g->sibling_link);
        h->group_count--;
        all_hierarchy_mutexes(h, false);
    }
    states_destroy(g);
    group_tree_unlock();
    sb_deactivate(sb);
    object_free(g);
    return err;
}

int group_remove_dir(inode_record*, direntry* entry) {
    control_group* g = dir_group(entry->inode);
    group_hierarchy* h = g->hierarchy;
    for (;;) {
        group_tree_lock();
        // Refuses before any subsystem has been asked to prepare for the removal.
        if (group_busy(g)) {
            group_tree_unlock();
            return -ebusy;
        }
        // Set before the tree lock is released, so that an attach from now on can clear it and so
        // cancel the coming sleep.
        group_flag_set(g, group_rmdir_waiting_bit);
        group_tree_unlock();
        list_for_each_entry(ss, &h->subsystems, group_subsystem_ops, sibling) {
            if (!ss->pre_destroy) continue;
            if (int err = ss->pre_destroy(ss, g)) {
                group_flag_clear(g, group_rmdir_waiting_bit);
                return err;
            }
        }
        group_tree_lock();
        // pre_destroy ran without the tree lock, so a child or a task may have arrived meanwhile.
        if (group_busy(g)) {
            group_flag_clear(g, group_rmdir_waiting_bit);
            group_tree_unlock();
            return -ebusy;
        }
        wait_entry_record wait;
        wait_entry_init(&wait, current_task(), wait_entry_default_wake);
        // Queued before the states are tried: a holder that lets go just after states_retire fails
        // then finds an entry to wake.
        wait_entry_prepare(&group_rmdir_waitq, &wait, task_interruptible);
        if (states_retire(g)) {
            wait_entry_finish(&group_rmdir_waitq, &wait);
            group_flag_clear(g, group_rmdir_waiting_bit);
            // Leaves with the tree lock still held; it covers the rest of the removal.
            break;
        }
        // A state is held: sleep until its holder lets go (group_state_ref_drop wakes us).
        group_tree_unlock();
        // If the bit is already clear, the wake has come and there is nothing to wait for.
        if (group_flag_test(g, group_rmdir_waiting_bit)) group_rmdir_pause();
        wait_entry_finish(&group_rmdir_waitq, &wait);
        group_flag_clear(g, group_rmdir_waiting_bit);
        // Without a signal the whole attempt starts over, including the busy tests and every
        // pre_destroy, so those hooks must bear being called repeatedly.
        if (signal_waiting()) return -eintr;
    }

    {
        // Marking the group and taking it off the release list happen under one hold, so nobody
        // with this lock sees a removed group still queued.
        spinlock_irqsave_guard guard(&group_release_lock);
        group_flag_set(g, group_removed_bit);
        list_del_init(&g->release_link);
    }
    control_group* parent = g->parent;
    all_hierarchy_mutexes(h, true);
    list_del_init(&g->sibling_link);
    all_hierarchy_mutexes(h, false);
    group_dir_clear(entry);
    // The directory itself, as an in-memory file system removes one.
    inode_record* parent_dir = entry->parent->inode;
    // Undoes the counts from group_dir_create: 2 to 0 for the directory, and one less for the
    // parent.
    inode_link_dec(entry->inode);
    inode_link_dec(entry->inode);
    inode_link_dec(parent_dir);
    direntry_put(entry);
    // With this child gone the parent may have become empty itself, so it is marked and checked
    // too.
    group_flag_set(parent, group_releasable_bit);
    group_release_check(parent);
    group_event_notifiers_remove(g);
    group_tree_unlock();
    return 0;
}

// Stops at the first failure and leaves the files already added; the next group_files_populate
// clears them. The caller holds the directory's inode mutex.
int group_control_files_add(control_group* g, group_subsystem_ops* ss, const group_control_file* files, int count) {
    direntry* dir = g->entry;
    for (int i = 0; i < count; i++) {
        char name[98];
        // A subsystem named memory with a file named limit gives memory.limit. Without a
        // subsystem, or on a hierarchy mounted without prefixes, the name is just limit.
        if (ss && !(g->hierarchy->flags & hierarchy_no_prefix))
            snprintf(name, sizeof name, "%s.%s", ss->name, files[i].name);
        else
            strlcpy(name, files[i].name, sizeof name);
        direntry* d = lookup_single_name(name, dir, int(strlen(name)));
        if (is_err(d)) return int(ptr_err(d));
        int err = 0;
        inode_record* inode = nullptr;
        const group_control_file& f = files[i];
        bool readable = f.read || f.read_u64 || f.read_s64 || f.read_map || f.read_text;
        bool writable = f.write || f.write_u64 || f.write_s64 || f.write_string || f.trigger;
        // The handlers decide the mode: a read handler alone gives 0444, a trigger alone 0200, one
        // of each 0644, and none 0.
        u16 mode = u16((readable ? 0444 : 0) | (writable ? 0200 : 0));
        if (d->inode) err = -eexist;
        else if (!(inode = group_inode_new(dir->sb, u16(inode_mode_regular | mode)))) err = -enomem;
        if (err) {
            direntry_put(d);
            return err;
        }
        // The inode keeps a pointer into the caller's array, not a copy, so the array must outlive
        // the files.
        inode->private_data = const_cast<group_control_file*>(&files[i]);
        direntry_instantiate(d, inode);  // the look-up's reference stays with the name
    }
    return 0;
}

int group_files_populate(control_group* g) {
    // Starting from an empty directory lets this run again on a populated one without meeting
    // -eexist.
    group_dir_clear(g->entry);
    if (int err = group_core_files_add(g)) return err;
    // An error returns before the loop below, so the ids are not published for an incomplete
    // directory.
    list_for_each_entry(ss, &g->hierarchy->subsystems, group_subsystem_ops, sibling) {
        if (!ss->populate) continue;
        if (int err = ss->populate(ss, g)) return err;
    }
    // Ids become reachable once the directory is complete.
    for (group_subsystem_state* s : g->states)
        if (s && s->id) __atomic_store_n(&s->id->state, s, __ATOMIC_RELEASE);
    return 0;
}

// Takes a control file's entry; given a group directory's entry, it would answer with the parent
// group.
control_group* group_of_file_entry(const direntry* entry) { return dir_group(entry->parent->inode); }

const group_control_file* group_file_of_entry(const direntry* entry) {
    return static_cast<const group_control_file*>(entry->inode->private_data);
}

}  // namespace kern
