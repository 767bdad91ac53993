// Per-inode ordered data: inodes filed in a transaction have their dirty pages written before
// its commit block, so a replayed transaction never points at blocks holding stale data.
#include "base/assertion.h"
#include "base/journal/journal1.h"
#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "extfs/journal/journal1_handle.h"
#include "memory/cache/page_cache.h"
#include "memory/cache/writeout_commit.h"
#include "sched/waits/wait.h"
#include "vfs/objects/inode.h"

namespace kern {

void journal1_inode_track_init(journal1_inode_track* t, inode_record* inode) {
    t->inode = inode;
    t->transaction = nullptr;
    t->next_transaction = nullptr;
    t->flags = 0;
    list_init(&t->link);
}

int journal1_inode_file(journal1_handle* h, journal1_inode_track* t) {
    if (journal1_handle_is_aborted(h))
        return -30;
    journal1_transaction* tr = h->transaction;
    journal1_journal* j = tr->journal;
    spinlock_guard guard(&j->list_lock);
    if (t->transaction == tr || t->next_transaction == tr)
        return 0;
    if (t->transaction) {
        // Filed in the committing transaction: that commit hands it on to this one.
        KERN_ASSERT(t->transaction == j->committing);
        t->next_transaction = tr;
        return 0;
    }
    t->transaction = tr;
    list_add_tail(&t->link, &tr->inodes);
    return 0;
}

int j1_ordered_inodes_write(journal1_journal* j, journal1_transaction* tr) {
    int err = 0;
    spinlock_acquire(&j->list_lock);
    list_for_each_entry(t, &tr->inodes, journal1_inode_track, link) {
        t->flags |= j1_track_writing;
        spinlock_release(&j->list_lock);
        // The track stays linked while writing: its release waits for the flag to go.
        int e = t->inode->mapping ? mapping_writeout_commit_wait(t->inode->mapping) : 0;
        if (e && !err)
            err = e;
        spinlock_acquire(&j->list_lock);
        t->flags &= ~j1_track_writing;
    }
    spinlock_release(&j->list_lock);
    wait_queue_wake(&j->done_commit, wake_mode_normal, 0, nullptr);
    return err;
}

void j1_ordered_inodes_done(journal1_journal* j, journal1_transaction* tr) {
    spinlock_guard guard(&j->list_lock);
    while (!list_empty(&tr->inodes)) {
        journal1_inode_track* t = list_first_entry(&tr->inodes, journal1_inode_track, link);
        list_del_init(&t->link);
        t->transaction = t->next_transaction;
        t->next_transaction = nullptr;
        if (t->transaction)
            list_add_tail(&t->link, &t->transaction->inodes);
    }
}

void journal1_inode_track_release(journal1_journal* j, journal1_inode_track* t) {
    if (!j)
        return;
    for (;;) {
        spinlock_acquire(&j->list_lock);
        if (!(t->flags & j1_track_writing)) {
            if (t->transaction)
                list_del_init(&t->link);
            t->transaction = t->next_transaction = nullptr;
            spinlock_release(&j->list_lock);
            return;
        }
        wait_entry_record w;
        wait_entry_init(&w, current_task(), wait_entry_default_wake);
        wait_entry_prepare(&j->done_commit, &w, task_state_uninterruptible);
        spinlock_release(&j->list_lock);
        run_scheduler();
        wait_entry_finish(&j->done_commit, &w);
    }
}

int journal1_ordered_truncate(journal1_journal* j, journal1_inode_track* t, s64 new_size) {
    spinlock_acquire(&j->list_lock);
    bool filed = t->transaction != nullptr;
    spinlock_release(&j->list_lock);
    if (!filed || !t->inode->mapping)
        return 0;
    // Pages past the new end still belong to a transaction that is not on disk: they go out
    // before their blocks can be freed and reused.
    return mapping_writeout_wait_range(t->inode->mapping, new_size, s64(~0ull >> 1));
}

}  // namespace kern
