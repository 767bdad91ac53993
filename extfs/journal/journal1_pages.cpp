// Pages whose buffers the journal may still need: invalidation (truncation) and release.
#include "base/assertion.h"
#include "base/journal/journal1.h"
#include "extfs/journal/journal1_access.h"
#include "memory/cache/page_cache.h"

namespace kern {

namespace {

// One buffer at or past the offset. False when it must be looked at again (a partial page
// whose buffer the commit still writes: we waited for that commit).
bool invalidate_one(journal1_journal* j, block_buffer* b, bool whole_page, bool* freeable) {
    buffer_lock(b);
    bool keep = false;
    int may_free = 1;
    journal1_buffer_tracker* t = nullptr;
    if (buffer_tracked(b)) {
        rwlock_write_acquire(&j->state_lock);
        journal1_state_lock(b);
        spinlock_acquire(&j->list_lock);
        t = buffer_tracked(b) ? buffer_tracker(b) : nullptr;
        if (t) {
            t->refs++;
            journal1_transaction* tr = t->transaction;
            if (!tr) {
                if (t->checkpoint_transaction && bb_test(b, bb_dirty)) {
                    journal1_transaction* target = j->running ? j->running : j->committing;
                    if (target)
                        may_free = journal1_buffer_dispose(t, target);
                    else
                        bb_clear(b, bb_journal_dirty);
                } else if (t->checkpoint_transaction && !bb_test(b, bb_journal_dirty)) {
                    // Home already (clean, and no write in flight under its lock): the log no
                    // longer needs it, so it leaves its checkpoint list now and the page's
                    // buffers can go with the page, not at some later checkpoint.
                    journal1_checkpoint_remove(t);
                }
                t->credit_taken = 0;
            } else if (tr == j->committing) {
                if (t->kind == j1_list_data_locked) {
                    journal1_transaction* target = j->running ? j->running : j->committing;
                    may_free = journal1_buffer_dispose(t, target);
                } else if (whole_page) {
                    // The commit still reads this buffer: it stays, whatever else holds,
                    // and the page with it. The commit drops what the freed bit says.
                    bb_set(b, bb_journal_freed);
                    if (j->running && bb_test(b, bb_journal_dirty))
                        t->next_owner = j->running;
                    keep = true;
                    *freeable = false;
                } else {
                    u32 tid = tr->tid;
                    spinlock_release(&j->list_lock);
                    journal1_state_unlock(b);
                    rwlock_write_release(&j->state_lock);
                    buffer_unlock(b);
                    journal1_tracker_put(t);
                    journal1_wait_commit(j, tid);
                    return false;
                }
            } else {
                KERN_ASSERT(tr == j->running);
                may_free = journal1_buffer_dispose(t, tr);
            }
        }
        spinlock_release(&j->list_lock);
        journal1_state_unlock(b);
        rwlock_write_release(&j->state_lock);
    }
    if (!keep) {
        KERN_ASSERT(!bb_test(b, bb_journal_dirty));
        bb_clear(b, bb_dirty);
        bb_clear(b, bb_mapped);
        bb_clear(b, bb_submitted);
        bb_clear(b, bb_fresh);
        b->device = nullptr;
        *freeable = *freeable && may_free;
    }
    buffer_unlock(b);
    if (t)
        journal1_tracker_put(t);
    return true;
}

}  // namespace

void journal1_page_invalidate(journal1_journal* j, page_record* page, u32 offset) {
    KERN_ASSERT(page_flag_test(page, pg_locked));
    if (!page_has_buffers(page))
        return;
    bool freeable = true;
    block_buffer* first = page_first_buffer(page);
    block_buffer* b = first;
    u32 start = 0;
    do {
        block_buffer* next = b->next_in_page;
        if (start >= offset) {
            while (!invalidate_one(j, b, offset == 0, &freeable))
                ;
        }
        start += b->size;
        b = next;
    } while (b != first);
    if (offset == 0 && freeable) {
        int freed = page_buffers_try_free(page);
        KERN_ASSERT(!(freed && page_has_buffers(page)));
    }
}

int journal1_page_buffers_free(journal1_journal* j, page_record* page, allocation_flags) {
    KERN_ASSERT(page_flag_test(page, pg_locked) && page_has_buffers(page));
    block_buffer* first = page_first_buffer(page);
    block_buffer* b = first;
    do {
        block_buffer* next = b->next_in_page;
        journal1_buffer_tracker* t = journal1_tracker_get(b);
        if (t) {
            journal1_state_lock(b);
            if (!bb_test(b, bb_locked) && !bb_test(b, bb_dirty) && !t->next_owner) {
                spinlock_acquire(&j->list_lock);
                if (!t->transaction) {
                    if (t->checkpoint_transaction && t->kind == j1_list_none)
                        journal1_checkpoint_remove(t);
                } else if (!t->checkpoint_transaction &&
                           (t->kind == j1_list_data || t->kind == j1_list_data_locked)) {
                    journal1_list_detach_core(t);  // our reference keeps it
                }
                spinlock_release(&j->list_lock);
            }
            bool gone = journal1_tracker_put_locked(t);
            bool still = buffer_tracked(b);
            journal1_state_unlock(b);
            if (gone)
                buffer_release(b);
            if (still)
                return 0;
        }
        b = next;
    } while (b != first);
    return page_buffers_try_free(page);
}

}  // namespace kern
