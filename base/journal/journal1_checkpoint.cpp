// Checkpoints: a committed transaction's buffers wait on its checkpoint list until they are
// home; the log's tail (named in the log superblock) is always the oldest transaction that is
// not. Room in the log is made synchronously: write the oldest transaction's buffers home,
// flush the device, then move the tail.
#include "base/assertion.h"
#include "base/block/block_layer.h"
#include "base/journal/journal1_internal.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "extfs/journal/journal1_access.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/block/block_device.h"

namespace kern {

namespace {

u32 distance(const journal1_journal* j, u32 from, u32 to) {
    u32 len = j->last - j->first;
    return (to + len - from) % len;
}

// The tracker's checkpoint entry goes when its buffer is home (and not owned again). Called
// with the buffer's state lock, which it releases.
// The same with the list lock held too, which it keeps: true when the tracker went, and with
// it the tracker's reference to the buffer (the caller drops that).
bool checkpoint_settle_core(journal1_buffer_tracker* t, journal1_transaction* tr) {
    block_buffer* b = t->buffer;
    if (t->checkpoint_transaction != tr || t->transaction || bb_test(b, bb_dirty) || bb_test(b, bb_locked) ||
        bb_test(b, bb_journal_dirty))
        return false;
    journal1_checkpoint_remove(t);
    t->refs++;
    return journal1_tracker_put_locked(t);
}

void checkpoint_settle_locked(journal1_journal* j, journal1_buffer_tracker* t, journal1_transaction* tr) {
    block_buffer* b = t->buffer;
    spinlock_acquire(&j->list_lock);
    bool gone = checkpoint_settle_core(t, tr);
    spinlock_release(&j->list_lock);
    journal1_state_unlock(b);
    if (gone)
        buffer_release(b);  // the tracker's reference
}

// The same for a buffer (referenced) whose tracker is looked up afresh: while we waited for the
// buffer's lock, a truncation or a release may have taken it off the list and freed it.
void checkpoint_settle_buffer(journal1_journal* j, block_buffer* b, journal1_transaction* tr) {
    journal1_state_lock(b);
    if (!buffer_tracked(b)) {
        journal1_state_unlock(b);
        return;
    }
    checkpoint_settle_locked(j, buffer_tracker(b), tr);
}

}  // namespace

void j1_transaction_free(journal1_transaction* tr) { object_free(tr); }

void j1_checkpoint_insert(journal1_buffer_tracker* t, journal1_transaction* tr) {
    KERN_ASSERT(!t->checkpoint_transaction);
    t->checkpoint_transaction = tr;
    if (!tr->checkpoint_list) {
        t->checkpoint_next = t->checkpoint_prev = t;
        tr->checkpoint_list = t;
    } else {
        journal1_buffer_tracker* head = tr->checkpoint_list;
        t->checkpoint_next = head;
        t->checkpoint_prev = head->checkpoint_prev;
        head->checkpoint_prev->checkpoint_next = t;
        head->checkpoint_prev = t;
    }
}

void j1_checkpoint_ring_add(journal1_journal* j, journal1_transaction* tr) {
    if (!j->checkpoint_ring) {
        tr->checkpoint_next = tr->checkpoint_prev = tr;
        j->checkpoint_ring = tr;
    } else {
        journal1_transaction* head = j->checkpoint_ring;
        tr->checkpoint_next = head;
        tr->checkpoint_prev = head->checkpoint_prev;
        head->checkpoint_prev->checkpoint_next = tr;
        head->checkpoint_prev = tr;
    }
}

namespace {

void ring_remove(journal1_journal* j, journal1_transaction* tr) {
    if (tr->checkpoint_next == tr) {
        j->checkpoint_ring = nullptr;
    } else {
        tr->checkpoint_prev->checkpoint_next = tr->checkpoint_next;
        tr->checkpoint_next->checkpoint_prev = tr->checkpoint_prev;
        if (j->checkpoint_ring == tr)
            j->checkpoint_ring = tr->checkpoint_next;
    }
    tr->checkpoint_next = tr->checkpoint_prev = nullptr;
}

}  // namespace

int journal1_checkpoint_remove(journal1_buffer_tracker* t) {
    journal1_transaction* tr = t->checkpoint_transaction;
    if (!tr)
        return 0;
    if (t->checkpoint_next == t) {
        tr->checkpoint_list = nullptr;
    } else {
        t->checkpoint_prev->checkpoint_next = t->checkpoint_next;
        t->checkpoint_next->checkpoint_prev = t->checkpoint_prev;
        if (tr->checkpoint_list == t)
            tr->checkpoint_list = t->checkpoint_next;
    }
    t->checkpoint_next = t->checkpoint_prev = nullptr;
    t->checkpoint_transaction = nullptr;
    // A transaction on the ring whose last buffer is home is done with; the tail moves later.
    if (!tr->checkpoint_list && tr->checkpoint_next) {
        ring_remove(tr->journal, tr);
        j1_transaction_free(tr);
        return 1;
    }
    return 0;
}

void j1_checkpoint_drop_all(journal1_journal* j) {
    for (;;) {
        spinlock_acquire(&j->list_lock);
        journal1_transaction* tr = j->checkpoint_ring;
        journal1_buffer_tracker* t = tr ? tr->checkpoint_list : nullptr;
        if (!t) {
            if (tr) {
                ring_remove(j, tr);
                j1_transaction_free(tr);
                spinlock_release(&j->list_lock);
                continue;
            }
            spinlock_release(&j->list_lock);
            return;
        }
        block_buffer* b = t->buffer;
        buffer_hold(b);
        spinlock_release(&j->list_lock);
        journal1_state_lock(b);
        spinlock_acquire(&j->list_lock);
        bool gone = false;
        if (t->checkpoint_transaction == tr) {
            journal1_checkpoint_remove(t);
            t->refs++;
            gone = journal1_tracker_put_locked(t);
        }
        spinlock_release(&j->list_lock);
        journal1_state_unlock(b);
        if (gone)
            buffer_release(b);
        buffer_release(b);
    }
}

namespace {

// Home writes of one checkpoint pass go out together so that neighbouring blocks join into
// one request; a pass takes at most this many.
constexpr u32 checkpoint_batch = 64;

// Takes (referenced) up to `checkpoint_batch` buffers of the transaction's checkpoint list
// that no later transaction holds and whose lock is free: the dirty ones locked with their
// dirty bit cleared, to be written; the clean ones only to be settled. A pass never sleeps
// on a lock while it holds others, and looks at a bounded stretch of the list. list_lock held.
u32 checkpoint_batch_take(journal1_transaction* tr, block_buffer** out, bool* write) {
    u32 n = 0, looked = 0;
    journal1_buffer_tracker* head = tr->checkpoint_list;
    journal1_buffer_tracker* t = head;
    do {
        block_buffer* b = t->buffer;
        if (!t->transaction && buffer_trylock(b)) {
            write[n] = bb_test_clear(b, bb_dirty);
            if (!write[n])
                buffer_unlock(b);
            buffer_hold(b);
            out[n++] = b;
        }
        t = t->checkpoint_next;
    } while (t != head && n < checkpoint_batch && ++looked < 2 * checkpoint_batch);
    return n;
}

// Writes the taken dirty buffers home (their locks go with the writes), waits for all of them
// and settles every buffer of the pass: 0, or -5 when a write failed.
int checkpoint_batch_write(journal1_journal* j, journal1_transaction* tr, block_buffer** batch, const bool* write,
                           u32 n) {
    io_plug plug;
    io_plug_start(&plug);
    for (u32 i = 0; i < n; ++i) {
        block_buffer* b = batch[i];
        if (!write[i])
            continue;
        bb_set(b, bb_up_to_date);
        buffer_hold(b);  // the completion's
        b->completion = buffer_write_done_sync;
        buffer_submit(blk_mode_write | blk_mode_sync, b);
    }
    io_plug_finish(&plug);
    // Buffers ahead of the first failed write are settled; that one and those after stay.
    u32 settle = n;
    for (u32 i = 0; i < n; ++i) {
        block_buffer* b = batch[i];
        if (!write[i])
            continue;
        buffer_wait_unlocked(b);
        if (bb_test_clear(b, bb_write_failed) || !bb_test(b, bb_up_to_date)) {
            bb_set(b, bb_up_to_date);
            if (settle == n)
                settle = i;
        }
    }
    // All under one hold of the list lock. Each tracker is looked up afresh: it may have left
    // the list (and gone) while the writes ran.
    bool gone[checkpoint_batch] = {};
    spinlock_acquire(&j->list_lock);
    for (u32 i = 0; i < settle; ++i) {
        block_buffer* b = batch[i];
        j1_state_lock_under_list_lock(j, b);
        if (buffer_tracked(b))
            gone[i] = checkpoint_settle_core(buffer_tracker(b), tr);
        journal1_state_unlock(b);
    }
    spinlock_release(&j->list_lock);
    for (u32 i = 0; i < n; ++i) {
        if (gone[i])
            buffer_release(batch[i]);  // the tracker's reference
        buffer_release(batch[i]);
    }
    return settle < n ? -5 : 0;
}

}  // namespace

int j1_checkpoint_oldest(journal1_journal* j) {
    spinlock_acquire(&j->list_lock);
    journal1_transaction* tr = j->checkpoint_ring;
    if (!tr) {
        spinlock_release(&j->list_lock);
        return j1_cleanup_tail(j);
    }
    int err = 0;
    block_buffer* batch[checkpoint_batch];
    bool write[checkpoint_batch];
    while (j->checkpoint_ring == tr && tr->checkpoint_list && !err) {
        if (u32 n = checkpoint_batch_take(tr, batch, write)) {
            spinlock_release(&j->list_lock);
            err = checkpoint_batch_write(j, tr, batch, write, n);
            spinlock_acquire(&j->list_lock);
            continue;
        }
        // Nothing could be taken: the first buffer is locked by someone else or held by a
        // later transaction, and is dealt with alone.
        journal1_buffer_tracker* t = tr->checkpoint_list;
        block_buffer* b = t->buffer;
        buffer_hold(b);
        journal1_transaction* owner = t->transaction;
        u32 owner_tid = owner ? owner->tid : 0;
        spinlock_release(&j->list_lock);
        if (owner) {
            // A later transaction holds the buffer: its commit takes over the checkpoint.
            if (j->making_room) {
                buffer_release(b);
                journal1_log(j, KERN_ERR, "the log is too small for one transaction");
                return -28;
            }
            journal1_start_commit(j, owner_tid);
            err = journal1_wait_commit(j, owner_tid);
        } else {
            buffer_lock(b);
            if (bb_test_clear(b, bb_dirty)) {
                // The write's completion unlocks the buffer.
                if (j1_write_wait(b, blk_mode_sync))
                    err = -5;
            } else {
                buffer_unlock(b);
            }
            if (!err)
                checkpoint_settle_buffer(j, b, tr);
        }
        buffer_release(b);
        spinlock_acquire(&j->list_lock);
    }
    spinlock_release(&j->list_lock);
    if (err) {
        journal1_abort(j, -5);
        return err;
    }
    return j1_cleanup_tail(j);
}

int j1_cleanup_tail(journal1_journal* j) {
    rwlock_write_acquire(&j->state_lock);
    spinlock_acquire(&j->list_lock);
    u32 tid = 0, block = 0;
    if (j->checkpoint_ring) {
        tid = j->checkpoint_ring->tid;
        block = j->checkpoint_ring->log_start;
    } else if (j->committing) {
        tid = j->committing->tid;
        block = j->committing->log_start;
    }
    spinlock_release(&j->list_lock);
    bool same = block == j->tail && (!block || tid == j->tail_sequence);
    bool aborted = j->flags & j1_flag_aborted;
    u32 old_tail = j->tail;
    rwlock_write_release(&j->state_lock);
    if (same || aborted)
        return 0;
    // Home writes are stable before the log forgets them.
    if (j->flags & j1_flag_barrier)
        (void)block_flush_cache(j->fs_device, alloc_kernel, nullptr);
    rwlock_write_acquire(&j->state_lock);
    u32 freed = !old_tail ? 0 : !block ? distance(j, old_tail, j->head) : distance(j, old_tail, block);
    j->tail = block;
    j->tail_sequence = block ? tid : j->next_tid;
    if (!block)
        j->free = j->last - j->first;
    else
        j->free += freed;
    KERN_ASSERT(j->free <= j->last - j->first);
    rwlock_write_release(&j->state_lock);
    int err = journal1_superblock_update(j, 1);
    wait_queue_wake(&j->space_wait, wake_mode_normal, 0, nullptr);
    return err;
}

u32 journal1_log_free_blocks(journal1_journal* j) {
    s64 left = s64(j->free) - j1_min_log_reserved - s64(j1_revoke_count(j, 0) / ((j->block_size - 16) / 4) + 1);
    if (left <= 0)
        return 0;
    left -= left >> 3;  // descriptors
    return u32(left);
}

void journal1_log_wait_space(journal1_journal* j) {
    auto needed = [j]() { return j->max_credits + (j->committing ? j->committing->reserved_credits : 0); };
    while (journal1_log_free_blocks(j) < needed()) {
        if (j->flags & j1_flag_aborted)
            return;
        journal1_transaction* committing = j->committing;
        u32 committing_tid = committing ? committing->tid : 0;
        rwlock_write_release(&j->state_lock);
        mutex_acquire(&j->checkpoint_mutex);
        rwlock_write_acquire(&j->state_lock);
        bool enough = journal1_log_free_blocks(j) >= needed();
        rwlock_write_release(&j->state_lock);
        int err = 0;
        if (!enough) {
            if (j->checkpoint_ring) {
                err = j1_checkpoint_oldest(j);
            } else if (committing) {
                mutex_release(&j->checkpoint_mutex);
                journal1_wait_commit(j, committing_tid);
                mutex_acquire(&j->checkpoint_mutex);
            } else {
                err = j1_cleanup_tail(j);
                rwlock_write_acquire(&j->state_lock);
                bool now = journal1_log_free_blocks(j) >= needed();
                rwlock_write_release(&j->state_lock);
                if (!err && !now) {
                    journal1_log(j, KERN_ERR, "no room in the log and nothing to checkpoint");
                    err = -28;
                }
            }
        }
        mutex_release(&j->checkpoint_mutex);
        if (err)
            journal1_abort(j, -5);
        rwlock_write_acquire(&j->state_lock);
    }
}

u32 j1_log_take_block(journal1_journal* j) {
    for (;;) {
        rwlock_write_acquire(&j->state_lock);
        if (j->free > 0 || (j->flags & j1_flag_aborted)) {
            u32 b = j->head;
            if (!(j->flags & j1_flag_aborted)) {
                j->head = j1_log_next(j, b);
                j->free--;
            }
            rwlock_write_release(&j->state_lock);
            return b;
        }
        journal1_transaction* self = j->committing;
        rwlock_write_release(&j->state_lock);
        mutex_acquire(&j->checkpoint_mutex);
        j->making_room = self;
        int err = j1_checkpoint_oldest(j);
        j->making_room = nullptr;
        mutex_release(&j->checkpoint_mutex);
        rwlock_write_acquire(&j->state_lock);
        bool still_full = j->free == 0;
        rwlock_write_release(&j->state_lock);
        if (err || still_full) {
            journal1_log(j, KERN_ERR, "the log is full during a commit");
            journal1_abort(j, -5);
        }
    }
}

}  // namespace kern
