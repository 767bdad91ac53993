// Access to buffers inside a handle: write, undo and create access, dirtying metadata and
// ordered data, and forgetting a buffer whose block was freed.
#include "base/assertion.h"
#include "base/journal/journal1.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "extfs/journal/journal1_access.h"
#include "extfs/journal/journal1_handle.h"
#include "sched/waits/wait.h"

namespace kern {

namespace {

// Brings block buffers under a handle's transaction before they change and takes them out again
// when their block is freed. A caller first gets access, then changes the buffer, then marks it
// dirty, which files it for the commit. Two transactions can have a claim on one buffer: the
// tracker's transaction owns it now, perhaps while committing, and next_owner takes over
// afterwards. If the committing one still needs the old contents, a frozen copy keeps them. The
// buffer's state lock guards the tracker, and list_lock, taken after it here, guards the lists.
journal1_journal* journal_of(journal1_handle* h) { return h->journal; }

// Sleeps while the commit copies the buffer into the log (it sits on the shadow list).
void shadow_wait(journal1_buffer_tracker* t) {
    block_buffer* b = t->buffer;
    wait_head_record* q = bit_wait_queue_of(&b->state, bb_journal_shadow_wait_bit);
    bit_wait_entry e;
    bit_wait_entry_init(&e, &b->state, bb_journal_shadow_wait_bit);
    for (;;) {
        // The task queues itself before it tests the list, so a wake-up that comes between the
        // test and run_scheduler() still makes it runnable instead of being lost.
        wait_entry_prepare(q, &e.entry, task_state_uninterruptible);
        if (__atomic_load_n(&t->kind, __ATOMIC_ACQUIRE) != j1_list_shadow)
            break;
        run_scheduler();
    }
    wait_entry_finish(q, &e.entry);
}

// Returns 0 once tr owns the buffer or is its next owner, -30 on an aborted handle and -12 without
// memory for a copy. The loop starts over whenever the state lock was dropped, since owner and
// list may have changed meanwhile. Undo access sets copy_always.
int access_core(journal1_handle* h, journal1_buffer_tracker* t, bool copy_always) {
    if (journal1_handle_is_aborted(h))
        return -30;
    journal1_journal* j = journal_of(h);
    journal1_transaction* tr = h->transaction;
    block_buffer* b = t->buffer;
    void* copy = nullptr;
    int err = 0;
    for (;;) {
        buffer_lock(b);
        journal1_state_lock(b);
        // A plain dirty bit would let ordinary write-back put the change on disk ahead of the
        // commit, so the dirtiness moves to the journal's own bit. With an owner already set this
        // is unexpected and gets a warning; on an unowned buffer it is just an older write still
        // to be done.
        if (bb_test(b, bb_dirty)) {
            if (t->transaction) {
                KERN_ASSERT(t->transaction == tr || t->transaction == j->committing);
                KERN_ASSERT(!t->next_owner || t->next_owner == tr);
                journal1_dirty_buffer_warn(__func__, b);
            }
            bb_clear(b, bb_dirty);
            bb_set(b, bb_journal_dirty);
        }
        buffer_unlock(b);
        // The journal can abort while buffer_lock() sleeps, so the test from the top is repeated.
        if (journal1_handle_is_aborted(h)) {
            journal1_state_unlock(b);
            err = -30;
            goto out;
        }
        // Also the way out when another handle of tr got access during an unlocked stretch of this
        // loop; a copy allocated for nothing is then freed at the end.
        if (t->transaction == tr || t->next_owner == tr)
            break;
        // The credit flag counts for one transaction. Clearing it makes journal1_meta_mark charge
        // for the buffer in tr even if the committing transaction was charged already.
        t->credit_taken = 0;
        // The commit already has its own copy to write from, so the live contents may change at
        // once.
        if (t->frozen_copy) {
            KERN_ASSERT(!t->next_owner);
            t->next_owner = tr;
            break;
        }
        // An unowned buffer goes on the reserved list, which holds granted but unused access. If
        // it is never dirtied, journal1_commit_start lets it go from there.
        if (!t->transaction) {
            KERN_ASSERT(!t->next_owner);
            spinlock_acquire(&j->list_lock);
            journal1_list_attach(t, tr, j1_list_reserved);
            spinlock_release(&j->list_lock);
            break;
        }
        KERN_ASSERT(t->transaction == j->committing);
        // A change made now could end up in the committing transaction's log, so wait with the
        // state lock released and then test everything again.
        if (t->kind == j1_list_shadow) {
            journal1_state_unlock(b);
            shadow_wait(t);
            continue;
        }
        // From the forget list the commit no longer needs the contents for its log, so plain write
        // access does without a copy.
        if (t->kind == j1_list_forget && !copy_always) {
            KERN_ASSERT(!t->next_owner);
            t->next_owner = tr;
            break;
        }
        // The allocation may sleep, so it runs without the state lock. The next pass comes back
        // here with the copy in hand only if the cases above still do not apply.
        if (!copy) {
            journal1_state_unlock(b);
            copy = journal1_buffer_copy_alloc(b->size);
            if (!copy) {
                log_printf(KERN_ERR "journal: no memory for a frozen copy of block %llu\n",
                           static_cast<unsigned long long>(b->block_number));
                return -12;
            }
            continue;
        }
        // The committing transaction writes what the block held when it was locked.
        if (!bb_test(b, bb_up_to_date)) {
            log_printf(KERN_ERR "journal: block %llu is not up to date\n",
                       static_cast<unsigned long long>(b->block_number));
            log_printf(KERN_ERR "journal: its frozen copy holds stale contents\n");
        }
        // The tracker now owns the copy, and clearing the local pointer keeps the cleanup below
        // from freeing it. The state lock is held until the bytes are in place, so nobody who
        // takes that lock finds a half-filled copy.
        t->frozen_copy = copy;
        copy = nullptr;
        memcpy(t->frozen_copy, buffer_address(b), b->size);
        KERN_ASSERT(!t->next_owner);
        t->next_owner = tr;
        break;
    }
    journal1_state_unlock(b);
    // A revoke left standing for this block would make recovery skip the new contents that this
    // transaction logs.
    journal1_cancel_revoke(h, t);
out:
    if (copy)
        cold_journal1_free_buffer_copy(copy, b->size);
    return err;
}

// Access granted before: the buffer is in this handle's transaction, or passes to it when the
// commit lets go, nothing outside the journal dirtied it since, and (undo access) its committed
// copy exists. The state lock alone keeps the tracker for the check, so the tracker reference
// and the buffer lock of the full path are not needed; what the full path would do here is
// nothing but cancel a revoke, and the bits say whether one is pending.
bool access_granted(journal1_handle* h, block_buffer* b, bool committed_copy) {
    journal1_transaction* tr = h->transaction;
    if (!tr || !buffer_tracked(b) || journal1_handle_is_aborted(h))
        return false;
    bool granted = false;
    journal1_state_lock(b);
    // The tracker may have gone between the unlocked test and the lock, so it is looked up again
    // here.
    if (buffer_tracked(b) && !bb_test(b, bb_dirty)) {
        journal1_buffer_tracker* t = buffer_tracker(b);
        granted = (t->transaction == tr || t->next_owner == tr) && (!committed_copy || t->committed_copy);
    }
    journal1_state_unlock(b);
    // If the revoke state is not yet known, the answer is no, and the full path settles it through
    // journal1_cancel_revoke.
    return granted && bb_test(b, bb_journal_revoke_known) && !bb_test(b, bb_journal_revoked);
}

}  // namespace

int journal1_access_for_write(journal1_handle* h, block_buffer* b) {
    if (access_granted(h, b, false))
        return 0;
    // This reference keeps the tracker alive while access_core sleeps. It can be dropped
    // afterwards because the list the buffer sits on holds its own.
    journal1_buffer_tracker* t = journal1_tracker_attach(b);
    int err = access_core(h, t, false);
    journal1_tracker_put(t);
    return err;
}

// On top of write access this leaves a committed copy in the tracker, a snapshot taken before the
// caller's change. An existing snapshot is kept, not refreshed. If only the snapshot fails for
// lack of memory, -12 comes back although the write access stays granted.
int journal1_access_for_undo(journal1_handle* h, block_buffer* b) {
    if (access_granted(h, b, true))
        return 0;
    journal1_buffer_tracker* t = journal1_tracker_attach(b);
    int err = access_core(h, t, true);
    void* copy = nullptr;
    if (!err && !t->committed_copy) {
        copy = journal1_buffer_copy_alloc(b->size);
        if (!copy) {
            log_printf(KERN_ERR "journal: no memory for a committed copy of block %llu\n",
                       static_cast<unsigned long long>(b->block_number));
            err = -12;
        } else {
            journal1_state_lock(b);
            // The allocation ran unlocked, so another handle may have installed its snapshot
            // first; that one wins and ours is freed below.
            if (!t->committed_copy) {
                t->committed_copy = copy;
                copy = nullptr;
                memcpy(t->committed_copy, buffer_address(b), b->size);
            }
            journal1_state_unlock(b);
        }
    }
    if (copy)
        cold_journal1_free_buffer_copy(copy, b->size);
    journal1_tracker_put(t);
    return err;
}

// For a newly allocated block, whose old contents do not matter: no frozen copy is made and no
// commit is waited for. The caller holds the buffer lock. The committing transaction may own the
// buffer only through its forget list, as when a block freed there is handed out again.
int journal1_access_for_create(journal1_handle* h, block_buffer* b) {
    journal1_journal* j = journal_of(h);
    journal1_transaction* tr = h->transaction;
    if (journal1_handle_is_aborted(h))
        return -30;
    journal1_buffer_tracker* t = journal1_tracker_attach_locked(b);
    spinlock_acquire(&j->list_lock);
    KERN_ASSERT(t->transaction == tr || !t->transaction ||
                (t->transaction == j->committing && t->kind == j1_list_forget));
    KERN_ASSERT(!t->next_owner);
    KERN_ASSERT(bb_test(b, bb_locked));
    if (!t->transaction) {
        bb_clear(b, bb_dirty);
        t->credit_taken = 0;
        journal1_list_attach(t, tr, j1_list_reserved);
    } else if (t->transaction == j->committing) {
        // The commit keeps the buffer until it is done with its forget list, then tr takes over.
        // If tr owns it already, neither branch runs and a credit already charged still counts.
        t->credit_taken = 0;
        t->next_owner = tr;
    }
    spinlock_release(&j->list_lock);
    journal1_state_unlock(b);
    journal1_cancel_revoke(h, t);
    journal1_tracker_put(t);
    return 0;
}

void journal1_access_cancel(journal1_handle*, block_buffer*) {}

// Access must have been granted before, because a tracker is expected with tr as owner or next
// owner. An aborted handle gets 0 and nothing is filed.
int journal1_meta_mark(journal1_handle* h, block_buffer* b) {
    if (journal1_handle_is_aborted(h))
        return 0;
    journal1_journal* j = journal_of(h);
    journal1_transaction* tr = h->transaction;
    journal1_state_lock(b);
    KERN_ASSERT(buffer_tracked(b));
    journal1_buffer_tracker* t = buffer_tracker(b);
    // A buffer costs one credit per transaction however often it is dirtied: with 8 credits,
    // marking three buffers twice each leaves 5, not 2.
    if (!t->credit_taken) {
        t->credit_taken = 1;
        KERN_ASSERT(h->credits > 0);
        h->credits--;
    }
    if (t->transaction == tr && t->kind == j1_list_metadata) {
        // Still the running one: the commit sets a later state as it takes it off the journal.
        // Read from the transaction's own line, not the journal's line every handle writes.
        KERN_ASSERT(tr->state <= j1_locked);
        journal1_state_unlock(b);
        return 0;
    }
    bb_set(b, bb_journal_dirty);
    if (t->transaction == tr) {
        KERN_ASSERT(!t->frozen_copy);
        spinlock_acquire(&j->list_lock);
        journal1_list_attach(t, tr, j1_list_metadata);
        spinlock_release(&j->list_lock);
    } else {
        // The commit still holds it; it comes over when the commit lets go.
        KERN_ASSERT(t->transaction == j->committing && t->next_owner == tr);
    }
    journal1_state_unlock(b);
    return 0;
}

// Files a data buffer so that the commit writes it in place. It needs no earlier access call and
// costs no credit, since the contents do not go to the log.
int journal1_data_mark(journal1_handle* h, block_buffer* b) {
    if (journal1_handle_is_aborted(h))
        return 0;
    journal1_journal* j = journal_of(h);
    journal1_transaction* tr = h->transaction;
    journal1_buffer_tracker* t = journal1_tracker_attach_locked(b);
    int err = 0;
    bool held = false;
    spinlock_acquire(&j->list_lock);
    if (!bb_test(b, bb_mapped))
        goto no_change;
    if (t->transaction && t->transaction != tr) {
        KERN_ASSERT(t->transaction == j->committing);
        // On any other list the committing transaction does not hold the buffer as ordered data,
        // so it stays where it is.
        if (t->kind != j1_list_none && t->kind != j1_list_data && t->kind != j1_list_data_locked)
            goto no_change;
        if (bb_test(b, bb_dirty)) {
            // The commit may not have written it yet: write it now, then take it over.
            buffer_hold(b);
            // The write sleeps, so both locks are dropped for it. The extra reference keeps the
            // buffer meanwhile, and mapping and owner are tested again afterwards.
            held = true;
            spinlock_release(&j->list_lock);
            journal1_state_unlock(b);
            buffer_sync_dirty(b);
            journal1_state_lock(b);
            spinlock_acquire(&j->list_lock);
            if (!bb_test(b, bb_mapped))
                goto no_change;
        }
        // A failed write shows as a buffer that is not up to date. Its filing is left alone and
        // the caller gets -5.
        if (!bb_test(b, bb_up_to_date)) {
            err = -5;
            goto no_change;
        }
        if (t->transaction) {
            journal1_list_unlink(t);
            t->transaction = tr;  // the list's reference comes along
        }
    }
    if (t->transaction == tr && (t->kind == j1_list_data || t->kind == j1_list_data_locked))
        goto no_change;
    KERN_ASSERT(t->kind != j1_list_shadow);
    journal1_list_attach(t, tr, j1_list_data);
no_change:
    spinlock_release(&j->list_lock);
    // When the tracker goes, its buffer reference falls to this function. It is released only
    // after the state lock, which lives in the buffer itself.
    bool gone = journal1_tracker_put_locked(t);
    journal1_state_unlock(b);
    if (held)
        buffer_release(b);
    if (gone)
        buffer_release(b);
    return err;
}

bool journal1_buffer_held(journal1_handle* h, block_buffer* b) {
    journal1_transaction* tr = h->transaction;
    if (!tr || !buffer_tracked(b))
        return false;
    journal1_state_lock(b);
    bool held = false;
    if (buffer_tracked(b)) {
        journal1_buffer_tracker* t = buffer_tracker(b);
        held = (t->transaction == tr && (t->kind == j1_list_reserved || t->kind == j1_list_metadata)) ||
               t->next_owner == tr;
    }
    journal1_state_unlock(b);
    return held;
}

// Uses up the caller's buffer reference on every path. A buffer of tr leaves the journal or moves
// to the forget list; one held by the commit only loses tr's claim.
int journal1_buffer_drop(journal1_handle* h, block_buffer* b) {
    journal1_journal* j = journal_of(h);
    journal1_transaction* tr = h->transaction;
    bool give_back = false, forgotten = false, gone = false;
    journal1_state_lock(b);
    spinlock_acquire(&j->list_lock);
    if (!buffer_tracked(b))
        goto done;
    {
        journal1_buffer_tracker* t = buffer_tracker(b);
        if (t->committed_copy) {
            log_printf(KERN_ERR "journal: block %llu is forgotten while its committed copy is in use\n",
                       static_cast<unsigned long long>(b->block_number));
            log_printf(KERN_ERR "journal: the block stays as it is\n");
            spinlock_release(&j->list_lock);
            journal1_state_unlock(b);
            buffer_release(b);
            return -5;
        }
        // Remembered before the flag is cleared, so the credit can go back: a handle that went
        // from 5 to 4 by dirtying this buffer is at 5 again after the drop.
        bool charged = t->credit_taken;
        t->credit_taken = 0;
        if (t->transaction == tr) {
            KERN_ASSERT(!t->frozen_copy);
            // The block is free, so its contents must no longer reach the disk through write-back
            // or the log.
            bb_clear(b, bb_dirty);
            bb_clear(b, bb_journal_dirty);
            give_back = charged;
            // No older transaction waits for this block to be checkpointed, so nothing ties the
            // buffer to the journal any longer.
            if (!t->checkpoint_transaction) {
                t->refs++;  // keeps the tracker while it leaves its list
                journal1_list_detach_core(t);
                gone = journal1_tracker_put_locked(t);
                if (gone) {
                    spinlock_release(&j->list_lock);
                    journal1_state_unlock(b);
                    buffer_release(b);  // the tracker's reference
                    forgotten = true;
                    buffer_forget(b);
                    // Jumps past the release at done, because buffer_forget() has already used up
                    // the caller's reference.
                    goto credit;
                }
            } else {
                // An older transaction still needs the block for its checkpoint, so the tracker
                // has to outlive this call.
                journal1_list_unlink(t);
                journal1_list_attach(t, tr, j1_list_forget);
            }
        } else if (t->transaction) {
            KERN_ASSERT(t->transaction == j->committing);
            if (t->next_owner) {
                KERN_ASSERT(t->next_owner == tr);
                t->next_owner = nullptr;
                give_back = charged;
            }
        }
    }
done:
    spinlock_release(&j->list_lock);
    journal1_state_unlock(b);
    if (!forgotten)
        buffer_release(b);
credit:
    if (give_back)
        h->credits++;
    return 0;
}

}  // namespace kern
