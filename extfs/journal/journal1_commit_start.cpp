// The first steps of a commit: the running transaction is locked, its handles drained and its
// reserved buffers let go; then its ordered data is written out in batches.
#include "base/assertion.h"
#include "base/journal/journal1.h"
#include "base/log.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "extfs/journal/journal1_access.h"
#include "memory/cache/page_cache.h"
#include "sched/waits/wait.h"

namespace kern {

namespace {

// Carries a commit through its opening phase. journal1_commit_start closes the running transaction
// to new handles, sleeps until the open ones are gone and empties the reserved list.
// journal1_data_buffers_submit then works through the data list: dirty buffers are written in
// batches, those under I/O move to the locked list, and finished ones are dropped. The state lock
// normally comes before list_lock, but the submit loop finds its buffers under list_lock, so it
// only tries the state lock and falls back to the normal order.
constexpr u32 data_write_mode = 0x211;

// Another CPU queues for the lock (ticket distance past the holder's own).
bool lock_wanted(const spinlock* lock) {
    // The high half is the next ticket, the low half the one being served; a holder alone makes a
    // distance of 1. A word of 0x00070005 gives 2, so one CPU waits. The outer u16 keeps this
    // right when tickets wrap: 0x0000 after 0xffff is again 1.
    u32 w = __atomic_load_n(&lock->tickets.word, __ATOMIC_RELAXED);
    return u16(u16(w >> 16) - u16(w)) > 1;
}

void data_submit_batch(block_buffer** batch, u32 n) {
    for (u32 i = 0; i < n; ++i) {
        // Each buffer arrives locked and referenced, and the completion gives both back when the
        // write ends.
        batch[i]->completion = buffer_write_done_sync;
        buffer_submit(data_write_mode, batch[i]);
    }
}

// Gives the buffer back; a freed buffer of a page nobody maps goes with its page's buffers.
void buffer_page_release(block_buffer* b) {
    page_record* page = b->page;
    // A count of 1 means ours is the last reference. The page lock is only tried, so a busy page
    // just means an ordinary release.
    if (!bb_test(b, bb_dirty) && __atomic_load_n(&b->count, __ATOMIC_ACQUIRE) == 1 && !page_mapping(page) &&
        page_trylock(page)) {
        // The page reference is taken before the buffer goes and dropped after the unlock, so the
        // page cannot vanish while it is in use here.
        page_ref_get(page);
        buffer_release(b);
        page_buffers_try_free(page);
        page_unlock_and_wake(page);
        page_ref_drop(page);
        return;
    }
    buffer_release(b);
}

}  // namespace

void journal1_commit_start(journal1_journal* j) {
    rwlock_write_acquire(&j->state_lock);
    journal1_transaction* tr = j->running;
    KERN_ASSERT(tr && !j->committing && tr->state == j1_running);
    // From here journal1_handle_begin turns new handles away, so open_handles can only fall.
    tr->state = j1_locked;
    spinlock_acquire(&tr->handle_lock);
    while (tr->open_handles) {
        wait_entry_record w;
        wait_entry_init(&w, current_task(), wait_entry_default_wake);
        // Queued with both locks held. A closing handle needs them to lower the count, so its
        // wake-up cannot fall between the test and the queueing.
        wait_entry_prepare(&j->updates_queue, &w, task_state_uninterruptible);
        spinlock_release(&tr->handle_lock);
        rwlock_write_release(&j->state_lock);
        if (__atomic_load_n(&tr->open_handles, __ATOMIC_ACQUIRE))
            run_scheduler();
        wait_entry_finish(&j->updates_queue, &w);
        rwlock_write_acquire(&j->state_lock);
        spinlock_acquire(&tr->handle_lock);
    }
    spinlock_release(&tr->handle_lock);
    KERN_ASSERT(tr->reserved_credits <= j->max_credits);
    rwlock_write_release(&j->state_lock);
    for (;;) {
        spinlock_acquire(&j->list_lock);
        journal1_buffer_tracker* t = tr->lists[j1_list_reserved - 1];
        if (!t) {
            spinlock_release(&j->list_lock);
            break;
        }
        block_buffer* b = t->buffer;
        // The state lock must come before list_lock, so list_lock is dropped; the reference holds
        // the buffer through the gap.
        buffer_hold(b);
        spinlock_release(&j->list_lock);
        journal1_state_lock(b);
        if (t->committed_copy) {
            cold_journal1_free_buffer_copy(t->committed_copy, b->size);
            t->committed_copy = nullptr;
        }
        spinlock_acquire(&j->list_lock);
        bool gone = false;
        // The buffer may have been dirtied or dropped in the gap. If so, it is left alone and the
        // loop takes the new head of the list.
        if (t->transaction == tr && t->kind == j1_list_reserved)
            gone = journal1_list_move_core(t);
        spinlock_release(&j->list_lock);
        journal1_state_unlock(b);
        if (gone)
            buffer_release(b);
        buffer_release(b);
    }
}

int journal1_data_buffers_submit(journal1_journal* j, journal1_transaction* tr) {
    block_buffer** batch = j->data_batch;
    u32 n = 0;
    int err = 0;
    voluntary_resched();
restart:
    spinlock_acquire(&j->list_lock);
    while (journal1_buffer_tracker* t = tr->lists[j1_list_data - 1]) {
        block_buffer* b = t->buffer;
        buffer_hold(b);
        bool locked_here = false;
        if (bb_test(b, bb_dirty)) {
            // The buffer lock can sleep, so under list_lock it is only tried. The batch goes out
            // before the sleep because its buffers are locked by this task, and the holder of this
            // lock might be waiting for one of them.
            if (!buffer_trylock(b)) {
                spinlock_release(&j->list_lock);
                data_submit_batch(batch, n);
                n = 0;
                buffer_lock(b);
                spinlock_acquire(&j->list_lock);
            }
            locked_here = true;
        }
        if (!journal1_state_trylock(b)) {
            spinlock_release(&j->list_lock);
            voluntary_resched();
            journal1_state_lock(b);
            spinlock_acquire(&j->list_lock);
        }
        // Locks may have been dropped above, so tracker, owner and list are all checked again
        // before the buffer is touched.
        if (buffer_tracked(b) && buffer_tracker(b) == t && t->transaction == tr && t->kind == j1_list_data) {
            if (locked_here && bb_test_clear(b, bb_dirty)) {
                batch[n++] = b;  // our reference and lock go with the write
                journal1_list_attach(t, tr, j1_list_data_locked);
                journal1_state_unlock(b);
                if (n == j->data_batch_size) {
                    spinlock_release(&j->list_lock);
                    data_submit_batch(batch, n);
                    n = 0;
                    goto restart;
                }
            } else if (!locked_here && bb_test(b, bb_locked)) {
                // Locked, but not by this loop: someone else's I/O is under way, so the buffer is
                // set aside without a second write.
                journal1_list_attach(t, tr, j1_list_data_locked);
                journal1_state_unlock(b);
                buffer_release(b);
            } else {
                // Neither dirty nor under I/O means the write is already over, and the up-to-date
                // bit tells how it ended. An error is remembered while the remaining buffers are
                // still written.
                if (!bb_test(b, bb_up_to_date))
                    err = -5;
                bool gone = journal1_list_detach_core(t);
                journal1_state_unlock(b);
                if (locked_here)
                    buffer_unlock(b);
                spinlock_release(&j->list_lock);
                if (gone)
                    buffer_release(b);
                journal1_data_buffer_release(b);
                spinlock_acquire(&j->list_lock);
            }
        } else {
            journal1_state_unlock(b);
            if (locked_here)
                buffer_unlock(b);
            buffer_release(b);
        }
        if (need_resched() || lock_wanted(&j->list_lock)) {
            spinlock_release(&j->list_lock);
            voluntary_resched();
            goto restart;
        }
    }
    spinlock_release(&j->list_lock);
    // Sends what is left, possibly nothing: 70 dirty buffers with a batch size of 32 go out as 32,
    // 32 and 6 if nothing forces an early batch.
    data_submit_batch(batch, n);
    return err;
}

void journal1_data_buffer_release(block_buffer* b) {
    // The block was freed while the journal still held the buffer, so its ties to the disk are cut
    // only now.
    if (bb_test(b, bb_journal_freed)) {
        static bool warned;
        if (bb_test(b, bb_dirty) && !warned) {
            warned = true;
            log_printf(KERN_WARNING "journal: a freed data buffer is still dirty\n");
        }
        bb_clear(b, bb_journal_freed);
        bb_clear(b, bb_mapped);
        bb_clear(b, bb_fresh);
        bb_clear(b, bb_submitted);
        b->device = nullptr;
        buffer_page_release(b);
        return;
    }
    buffer_release(b);
}

void journal1_buffer_io_done(block_buffer* b, int ok) {
    if (ok)
        bb_set(b, bb_up_to_date);
    else
        bb_clear(b, bb_up_to_date);
    // The result bit is set before the unlock, so whoever waits for the lock finds the outcome in
    // place.
    buffer_unlock(b);
}

}  // namespace kern
