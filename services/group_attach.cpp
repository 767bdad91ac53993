// Moving tasks between groups, and the fork and exit hooks that keep every task in a set.
// A move asks every subsystem bound to the hierarchy first (can-attach, undone by cancel-attach
// for those before a refusal), finds the set of the task's new groups, switches the task to it
// under its pointer lock and then tells the subsystems (attach).
#include "base/assertion.h"
#include "core/identity/credentials.h"
#include "core/process/process_id.h"
#include "core/process/task_life.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "core/signals/signal_records.h"
#include "memory/objects/sized_alloc.h"
#include "sched/rcu/rcu.h"
#include "sched/waits/rwsem.h"
#include "services/control_group.h"
#include "services/group_internal.h"

namespace kern {

namespace {

// A record whose link was never set up holds null there, and list_empty would call that non-empty,
// so null is tested first. A link that list_init or list_del_init left pointing at itself also
// counts as not linked.
bool linked(const task_record* t) {
    return t->group_set_link.next && !list_empty(&t->group_set_link);
}

// The bit is cleared before the wake because group_remove_dir tests it just before pausing: a
// removal that has queued itself but not yet slept sees it clear and skips the sleep.
void rmdir_waiters_wake(control_group* g) {
    if (!group_flag_test(g, group_rmdir_waiting_bit)) return;
    group_flag_clear(g, group_rmdir_waiting_bit);
    wait_queue_wake(&group_rmdir_waitq, task_interruptible | task_uninterruptible, 0, nullptr);
}

// Asks every bound subsystem; a refusal cancels those asked before it.
int can_attach_all(control_group* g, migrating_tasks* mt) {
    group_hierarchy* h = g->hierarchy;
    list_for_each_entry(ss, &h->subsystems, group_subsystem_ops, sibling) {
        // A missing can_attach counts as consent. With subsystems A, B and C in list order and C
        // refusing, the inner walk offers cancel_attach to A and B and stops at C, which gets no
        // cancel call.
        if (!ss->can_attach) continue;
        if (int err = ss->can_attach(ss, g, mt)) {
            list_for_each_entry(before, &h->subsystems, group_subsystem_ops, sibling) {
                if (before == ss) break;
                if (before->cancel_attach) before->cancel_attach(before, g, mt);
            }
            return err;
        }
    }
    return 0;
}

// Unlike the undo in can_attach_all, this reaches every bound subsystem, so it fits a failure that
// comes after all of them agreed.
void cancel_attach_all(control_group* g, migrating_tasks* mt) {
    list_for_each_entry(ss, &g->hierarchy->subsystems, group_subsystem_ops, sibling)
        if (ss->cancel_attach) ss->cancel_attach(ss, g, mt);
}

void attach_all(control_group* g, migrating_tasks* mt) {
    list_for_each_entry(ss, &g->hierarchy->subsystems, group_subsystem_ops, sibling)
        if (ss->attach) ss->attach(ss, g, mt);
}

// Switches the task to the new set (whose reference it takes over). Exit may have moved the
// task to the initial set and dropped its old one meanwhile: checked under the task's pointer
// lock, so that neither set is dropped twice nor the new one kept.
int group_task_migrate(control_group* old_group, task_record* t, membership_set* to) {
    spinlock_acquire(&t->task_pointer_lock);
    // On -esrch the reference on the new set stays with the caller, who must drop it; on success
    // it belongs to the task.
    if (t->task_flags & task_flag_exiting) {
        spinlock_release(&t->task_pointer_lock);
        return -esrch;
    }
    // The task's own reference on its former set passes to this local and is dropped last, once
    // the task is off that set's list.
    membership_set* old = t->group_set;
    __atomic_store_n(&t->group_set, to, __ATOMIC_RELEASE);
    spinlock_release(&t->task_pointer_lock);
    // The pointer lock is released first because group_task_fork_link takes membership_lock and
    // then the pointer lock; nesting them the other way round here could deadlock.
    rwlock_write_acquire_irq(&membership_lock);
    // Exit may have unlinked the task since the switch, and a new child may not be linked yet;
    // neither is put on a list here. group_task_fork_link later files the child under the set it
    // points to by then.
    if (linked(t)) list_move_tail(&t->group_set_link, &to->tasks);
    rwlock_write_release_irq(&membership_lock);
    group_flag_set(old_group, group_releasable_bit);
    if (old) membership_set_put(old);
    return 0;
}

// The set field holds a reference from the time membership_set_find gives it until
// group_task_migrate takes it over; null means attach_process has nothing to drop.
struct migrating_entry {
    task_record* task;
    control_group* old_group;
    membership_set* set;
};
static_assert(sizeof(migrating_entry) == 12);

}  // namespace

// What the subsystem callbacks walk, in one of two forms: with entries null it stands for the
// single task and count is unused, otherwise for the first count entries. The cursor (index and
// current) is part of the record, so walks cannot be nested.
struct migrating_tasks {
    task_record* single;
    control_group* single_old;
    migrating_entry* entries;
    int count;
    int index;
    control_group* current;
};

// Resets the cursor, so every callback can walk the tasks from the start.
task_record* migrating_tasks_first(migrating_tasks* mt) {
    mt->index = 0;
    if (!mt->entries) {
        mt->current = mt->single_old;
        return mt->single;
    }
    if (!mt->count) return nullptr;
    mt->current = mt->entries[0].old_group;
    return mt->entries[0].task;
}

// The single form ends here at once. With three entries, successive calls give entries 1 and 2,
// then index reaches 3 and the answer is null.
task_record* migrating_tasks_next(migrating_tasks* mt) {
    if (!mt->entries || ++mt->index >= mt->count) return nullptr;
    mt->current = mt->entries[mt->index].old_group;
    return mt->entries[mt->index].task;
}

// The old group was recorded before any switch, so an attach callback still learns where the task
// came from although it has already moved.
control_group* migrating_tasks_current_group(migrating_tasks* mt) { return mt->current; }
int group_taskset_size(migrating_tasks* mt) { return mt->entries ? mt->count : 1; }

int group_attach_task(control_group* g, task_record* t) {
    KERN_ASSERT(group_tree_locked());
    if (t->task_flags & task_flag_exiting) return -esrch;
    control_group* old_group = task_group_in_hierarchy(t, g->hierarchy);
    // Already there: success, and no subsystem is asked or told.
    if (old_group == g) return 0;
    migrating_tasks mt = {.single = t, .single_old = old_group};
    if (int err = can_attach_all(g, &mt)) return err;
    // Reading the set and taking a reference form one step under the pointer lock; otherwise
    // group_task_exit could drop the last reference in between.
    spinlock_acquire(&t->task_pointer_lock);
    membership_set* old = task_membership(t);
    membership_set_get(old);  // held while the new set is found
    spinlock_release(&t->task_pointer_lock);
    membership_set* to = membership_set_find(old, g);
    int err = to ? group_task_migrate(old_group, t, to) : -enomem;
    if (err) {
        if (to) membership_set_put(to);
        membership_set_put(old);
        cancel_attach_all(g, &mt);
        return err;
    }
    attach_all(g, &mt);
    group_flag_set(g, group_releasable_bit);
    membership_set_put(old);
    // A removal sleeping on this group must look again: it now finds a set in use and gives up
    // with -ebusy.
    rmdir_waiters_wake(g);
    return 0;
}

namespace {

// Moves all threads that are neither exiting nor already in the group. One reader section counts
// them, the array is allocated outside it, and a second section fills the array.
int attach_process(control_group* g, task_record* leader) {
    int threads = 0;
    rcu_reader_enter();
    task_record* t = leader;
    do threads++;
    while ((t = thread_group_next(t)) != leader);
    rcu_reader_exit();
    auto* entries = static_cast<migrating_entry*>(sized_alloc(sizeof(migrating_entry) * u32(threads), alloc_kernel | alloc_zero));
    if (!entries) return -enomem;
    migrating_tasks mt = {.entries = entries};
    rcu_reader_enter();
    t = leader;
    do {
        // In a do-while, continue goes to the condition, which is what advances t, so skipping a
        // thread does not stall the walk.
        if (t->task_flags & task_flag_exiting) continue;
        control_group* old_group = task_group_in_hierarchy(t, g->hierarchy);
        if (old_group == g) continue;
        KERN_ASSERT(mt.count < threads);  // the thread-group semaphore keeps new threads out
        // Keeps the record alive after the reader section ends; the cleanup loop drops it.
        task_record_get(t);
        entries[mt.count++] = {t, old_group, nullptr};
    } while ((t = thread_group_next(t)) != leader);
    rcu_reader_exit();
    // With nothing to move, every later step is skipped and the result is 0.
    int err = mt.count ? can_attach_all(g, &mt) : 0;
    // All sets are found before any thread is switched, so running out of memory at the third of
    // three threads leaves all of them where they were.
    for (int i = 0; !err && i < mt.count; i++) {
        migrating_entry& e = entries[i];
        spinlock_acquire(&e.task->task_pointer_lock);
        membership_set* old = task_membership(e.task);
        membership_set_get(old);
        spinlock_release(&e.task->task_pointer_lock);
        e.set = membership_set_find(old, g);
        membership_set_put(old);
        if (!e.set) err = -enomem;
    }
    if (err && mt.count && err == -enomem) cancel_attach_all(g, &mt);
    if (!err && mt.count) {
        // A thread that began exiting meanwhile is skipped; its set goes back below.
        for (int i = 0; i < mt.count; i++)
            if (!group_task_migrate(entries[i].old_group, entries[i].task, entries[i].set)) entries[i].set = nullptr;
        attach_all(g, &mt);
        group_flag_set(g, group_releasable_bit);
        rmdir_waiters_wake(g);
    }
    // Reached on every path past the allocation. If the second of three threads began exiting,
    // entries 0 and 2 have given their sets away and hold null, and only entry 1 still has a
    // reference to drop.
    for (int i = 0; i < mt.count; i++) {
        if (entries[i].set) membership_set_put(entries[i].set);
        task_record_put(entries[i].task);
    }
    object_free(entries);
    return err;
}

// Unless the caller is the administrator or the task's owner, every bound subsystem must
// allow the move.
int attach_allowed(control_group* g, task_record* t) {
    const credentials* me = current_creds();
    const credentials* them = t->real_credentials;
    // Real and saved ids both count: a caller with effective id 1000 may move a task whose real id
    // is 2000 and saved id is 1000.
    if (me->effective_uid == 0 || me->effective_uid == them->real_uid || me->effective_uid == them->saved_uid)
        return 0;
    migrating_tasks mt = {.single = t, .single_old = task_group_in_hierarchy(t, g->hierarchy)};
    list_for_each_entry(ss, &g->hierarchy->subsystems, group_subsystem_ops, sibling) {
        // A missing hook refuses here, the opposite of a missing can_attach.
        if (!ss->allow_attach) return -eacces;
        if (int err = ss->allow_attach(g, &mt)) return err;
    }
    // Without this test a hierarchy with no subsystems would let everyone through, since the loop
    // above would have asked nobody.
    if (list_empty(&g->hierarchy->subsystems)) return -eacces;
    return 0;
}

}  // namespace

// Id 0 means the caller itself. The locks nest as tree lock, creds_change_mutex,
// thread_group_change, and are released in reverse.
int group_attach_by_id(control_group* g, s32 id, bool whole_process) {
    if (id < 0) return -esrch;
    if (!group_tree_lock_live(g)) return -enodev;
    int err;
    for (;;) {
        rcu_reader_enter();
        task_record* t = id ? id_number_first_task(id, task_id_namespace(current_task())) : current_task();
        if (!t) {
            rcu_reader_exit();
            err = -esrch;
            break;
        }
        if ((err = attach_allowed(g, t))) {
            rcu_reader_exit();
            break;
        }
        if (whole_process) t = t->leader_task;
        // The reference is taken inside the reader section, because the mutex and semaphore below
        // may sleep and must be taken outside it.
        task_record_get(t);
        rcu_reader_exit();
        process_signal_record* sig = t->signal_record;
        if (sig) {
            mutex_acquire(&sig->creds_change_mutex);
            rw_sem_write(&sig->thread_group_change);
        }
        // An exec changed the leader meanwhile: look the process up again.
        bool stale = whole_process && t->exit_notify_signal < 0;
        if (!stale) err = whole_process ? attach_process(g, t) : group_attach_task(g, t);
        if (sig) {
            rw_sem_release_write(&sig->thread_group_change);
            mutex_release(&sig->creds_change_mutex);
        }
        task_record_put(t);
        // Only a stale leader repeats the loop. If the process is gone by then, the new look-up
        // finds no task and the result is -esrch.
        if (!stale) break;
    }
    group_tree_unlock();
    return err;
}

// Fork and exit.

void group_task_fork(task_record* child) {
    task_record* parent = current_task();
    spinlock_acquire(&parent->task_pointer_lock);
    membership_set* s = task_membership(parent);
    membership_set_get(s);
    child->group_set = s;
    spinlock_release(&parent->task_pointer_lock);
    // Left unlinked until group_task_fork_link, so a move in between changes only the child's
    // pointer.
    list_init(&child->group_set_link);
}

void group_fork_callbacks_run(task_record* child) {
    if (!__atomic_load_n(&group_forkexit_needed, __ATOMIC_ACQUIRE)) return;
    for (int i = 0; i < group_builtin_slots; i++) {
        group_subsystem_ops* ss = group_subsystem_table[i];
        if (ss && ss->fork) ss->fork(ss, child);
    }
}

void group_task_fork_link(task_record* child) {
    if (!__atomic_load_n(&group_task_links_on, __ATOMIC_ACQUIRE)) return;
    rwlock_write_acquire_irq(&membership_lock);
    spinlock_acquire(&child->task_pointer_lock);
    // The set is read under both locks, so the child joins the list of its current set even if it
    // was moved after the fork; the test keeps a second call from linking it twice.
    if (!linked(child)) list_add_tail(&child->group_set_link, &task_membership(child)->tasks);
    spinlock_release(&child->task_pointer_lock);
    rwlock_write_release_irq(&membership_lock);
}

void group_task_exit(task_record* t, bool run_callbacks) {
    // The first test spares unlinked tasks the global lock; it is repeated inside because the
    // answer may have changed while waiting.
    if (linked(t)) {
        rwlock_write_acquire_irq(&membership_lock);
        if (linked(t)) list_del_init(&t->group_set_link);
        rwlock_write_release_irq(&membership_lock);
    }
    spinlock_acquire(&t->task_pointer_lock);
    membership_set* old = t->group_set;
    // From here group_task_migrate finds no old set to drop twice: this function alone owns the
    // former reference. It takes none on the initial set.
    __atomic_store_n(&t->group_set, &initial_membership_set, __ATOMIC_RELEASE);
    spinlock_release(&t->task_pointer_lock);
    if (run_callbacks && __atomic_load_n(&group_forkexit_needed, __ATOMIC_ACQUIRE) && old) {
        for (int i = 0; i < group_builtin_slots; i++) {
            group_subsystem_ops* ss = group_subsystem_table[i];
            if (ss && ss->exit) ss->exit(ss, initial_membership_set.states[i]->group, old->states[i]->group, t);
        }
    }
    // Dropped only after the exit callbacks, which are given the old group through this set's
    // states.
    if (old) membership_set_put(old);
}

int group_attach_all(task_record* from, task_record* t) {
    int err = 0;
    // The tree lock is held over the whole walk. A failure ends it but does not undo earlier
    // moves: if the second of three hierarchies refuses, the task stays moved in the first.
    group_tree_lock();
    list_for_each_entry(h, &hierarchy_list, group_hierarchy, hierarchy_link) {
        if ((err = group_attach_task(task_group_in_hierarchy(from, h), t))) break;
    }
    group_tree_unlock();
    return err;
}

}  // namespace kern
