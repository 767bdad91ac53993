// Filing trackers on a transaction's lists. Both the buffer state lock and the journal's
// list_lock are held here; a tracker on a list holds one reference to itself.
#include "base/assertion.h"
#include "base/journal/journal1.h"
#include "base/log.h"
#include "extfs/journal/journal1_access.h"
#include "base/block/block_layer.h"
#include "vfs/block/block_device.h"

namespace kern {

namespace {

// Moves a buffer's tracker on, off and between a transaction's circular lists, keeping
// metadata_count, the journal-dirty bit and the list's reference in step. Unlink is the shared
// first step: it clears the list position but leaves the owner and the reference, so attach can
// refile with it, while detach goes on to drop both. Move hands a tracker to next_owner or,
// without one, detaches it. The wrappers take the buffer's state lock first and list_lock second;
// the core functions expect both held.
void assert_locked(journal1_buffer_tracker* t) {
    KERN_ASSERT(bb_test(t->buffer, bb_journal_state_lock));
    KERN_ASSERT(!t->transaction || spinlock_is_held(&t->transaction->journal->list_lock));
}

}  // namespace

void journal1_dirty_buffer_warn(const char* function, block_buffer* b) {
    const char* name = b->device && b->device->disk ? b->device->disk->name : "?";
    log_printf(KERN_WARNING "journal: %s: dirty buffer of %s block %llu taken into a transaction\n", function, name,
               static_cast<unsigned long long>(b->block_number));
}

// Leaves t->transaction and the reference as they were, so a caller that ends the ownership must
// clear and drop them itself.
void journal1_list_unlink(journal1_buffer_tracker* t) {
    assert_locked(t);
    journal1_transaction* tr = t->transaction;
    u32 kind = t->kind;
    if (kind != j1_list_none) {
        KERN_ASSERT(tr && kind <= j1_list_kinds);
        journal1_buffer_tracker** head = &tr->lists[kind - 1];
        // A tracker linked to itself is alone on its list, so the head becomes null.
        if (t->list_next == t) {
            *head = nullptr;
        } else {
            t->list_prev->list_next = t->list_next;
            t->list_next->list_prev = t->list_prev;
            if (*head == t)
                *head = t->list_next;
        }
        t->list_next = t->list_prev = nullptr;
        if (kind == j1_list_metadata) {
            KERN_ASSERT(tr->metadata_count > 0);
            tr->metadata_count--;
        }
    }
    t->kind = j1_list_none;
    // Out of the journal's hands: ordinary write-back takes the buffer home.
    if (bb_test_clear(t->buffer, bb_journal_dirty))
        buffer_mark_dirty(t->buffer);
}

// Refiling keeps the one list reference; only a tracker without an owner gains one here.
void journal1_list_attach(journal1_buffer_tracker* t, journal1_transaction* tr, u32 kind) {
    KERN_ASSERT(kind <= j1_list_kinds);
    KERN_ASSERT(bb_test(t->buffer, bb_journal_state_lock));
    KERN_ASSERT(spinlock_is_held(&tr->journal->list_lock));
    if (t->transaction == tr && t->kind == kind)
        return;
    block_buffer* b = t->buffer;
    bool was_dirty = false;
    // On these four kinds a plain dirty bit would let ordinary write-back send the buffer home
    // ahead of the commit, so it becomes bb_journal_dirty.
    if (kind == j1_list_metadata || kind == j1_list_forget || kind == j1_list_shadow || kind == j1_list_reserved) {
        if (bb_test(b, bb_dirty))
            journal1_dirty_buffer_warn(__func__, b);
        was_dirty = bb_test_clear(b, bb_dirty) || bb_test_clear(b, bb_journal_dirty);
    }
    if (t->transaction)
        journal1_list_unlink(t);
    else
        t->refs++;
    t->transaction = tr;
    if (kind == j1_list_none) {
        KERN_ASSERT(!t->frozen_copy && !t->committed_copy);
        return;
    }
    journal1_buffer_tracker** head = &tr->lists[kind - 1];
    if (!*head) {
        t->list_next = t->list_prev = t;
        *head = t;
    } else {
        // Added at the tail: with head A and last C, t goes between C and A, and the head stays A.
        t->list_next = *head;
        t->list_prev = (*head)->list_prev;
        (*head)->list_prev->list_next = t;
        (*head)->list_prev = t;
    }
    if (kind == j1_list_metadata)
        tr->metadata_count++;
    t->kind = kind;
    // Set only now, because the unlink above would have turned the bit back into plain dirty.
    if (was_dirty)
        bb_set(b, bb_journal_dirty);
}

void journal1_list_attach_locked(journal1_buffer_tracker* t, journal1_transaction* tr, u32 kind) {
    journal1_state_lock(t->buffer);
    spinlock_acquire(&tr->journal->list_lock);
    journal1_list_attach(t, tr, kind);
    spinlock_release(&tr->journal->list_lock);
    journal1_state_unlock(t->buffer);
}

// True means the tracker's last reference went; the caller then owes a buffer_release once the
// locks are dropped.
bool journal1_list_detach_core(journal1_buffer_tracker* t) {
    journal1_list_unlink(t);
    t->transaction = nullptr;
    return journal1_tracker_put_locked(t);
}

void journal1_list_detach(journal1_journal* j, journal1_buffer_tracker* t) {
    block_buffer* b = t->buffer;
    // This hold keeps b valid through the unlock even when the tracker goes.
    buffer_hold(b);
    journal1_state_lock(b);
    spinlock_acquire(&j->list_lock);
    bool gone = journal1_list_detach_core(t);
    spinlock_release(&j->list_lock);
    journal1_state_unlock(b);
    if (gone)
        buffer_release(b);
    buffer_release(b);
}

bool journal1_list_move_core(journal1_buffer_tracker* t) {
    if (!t->next_owner)
        return journal1_list_detach_core(t);
    block_buffer* b = t->buffer;
    // Taken off before the unlink, which would otherwise mark the buffer plainly dirty, and put
    // back once it is filed again.
    bool was_dirty = bb_test_clear(b, bb_journal_dirty);
    journal1_list_unlink(t);
    // With the owner set first, attach sees an owned tracker and takes no second reference.
    t->transaction = t->next_owner;
    t->next_owner = nullptr;
    KERN_ASSERT(t->transaction->state == j1_running);
    // Freed wins over a taken credit: both set gives kind 3, the credit alone 2, neither 7.
    u32 kind = bb_test(b, bb_journal_freed) ? j1_list_forget : t->credit_taken ? j1_list_metadata : j1_list_reserved;
    journal1_list_attach(t, t->transaction, kind);
    if (was_dirty)
        bb_set(b, bb_journal_dirty);
    return false;
}

void journal1_list_move(journal1_journal* j, journal1_buffer_tracker* t) {
    block_buffer* b = t->buffer;
    buffer_hold(b);
    journal1_state_lock(b);
    spinlock_acquire(&j->list_lock);
    bool gone = journal1_list_move_core(t);
    spinlock_release(&j->list_lock);
    journal1_state_unlock(b);
    if (gone)
        buffer_release(b);
    buffer_release(b);
}

// Returns 0 when a checkpoint still refers to the tracker, which then stays on tr's forget list,
// and 1 when the ownership is dropped. Page invalidation frees the page's buffers only if no call
// gave 0.
int journal1_buffer_dispose(journal1_buffer_tracker* t, journal1_transaction* tr) {
    if (t->checkpoint_transaction) {
        journal1_list_unlink(t);
        // The unlink may just have set this bit; left on, attach would warn and carry it over as
        // journal-dirty.
        bb_clear(t->buffer, bb_dirty);
        journal1_list_attach(t, tr, j1_list_forget);
        return 0;
    }
    journal1_list_unlink(t);
    t->transaction = nullptr;
    KERN_ASSERT(t->refs > 1);  // the caller holds one besides the list's
    t->refs--;
    return 1;
}

}  // namespace kern
