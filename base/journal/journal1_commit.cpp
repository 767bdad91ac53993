// The commit: after the buffer layer has locked the running transaction and drained its
// handles, its ordered data is written and waited for, its revoke records and metadata go to
// the log behind descriptor blocks, and a commit block seals it (with write barriers: after a
// cache flush, with forced unit access). Then its buffers are refiled and put on its
// checkpoint list. One commit runs at a time, in the commit thread or, before threads exist,
// in whoever waits for it.
#include "base/assertion.h"
#include "base/block/block_layer.h"
#include "base/journal/journal1_internal.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_record.h"
#include "extfs/journal/journal1_access.h"
#include "irq_time/time/tick.h"
#include "irq_time/time/timekeeping.h"
#include "sched/waits/wait.h"
#include "vfs/block/block_device.h"
#include "vfs/block/block_request.h"

namespace kern {

void j1_state_lock_under_list_lock(journal1_journal* j, block_buffer* b) {
    if (journal1_state_trylock(b))
        return;
    spinlock_release(&j->list_lock);
    journal1_state_lock(b);
    spinlock_acquire(&j->list_lock);
}

namespace {

// Waits for the ordered data the commit submitted (kind 8) and lets it go.
int data_wait(journal1_journal* j, journal1_transaction* tr) {
    int err = 0;
    for (;;) {
        spinlock_acquire(&j->list_lock);
        journal1_buffer_tracker* t = tr->lists[j1_list_data_locked - 1];
        if (!t) {
            spinlock_release(&j->list_lock);
            return err;
        }
        block_buffer* b = t->buffer;
        buffer_hold(b);
        spinlock_release(&j->list_lock);
        buffer_wait_unlocked(b);
        journal1_state_lock(b);
        spinlock_acquire(&j->list_lock);
        bool gone = false;
        if (t->transaction == tr && t->kind == j1_list_data_locked && !bb_test(b, bb_locked)) {
            if (!bb_test(b, bb_up_to_date))
                err = -5;
            gone = journal1_list_detach_core(t);
        }
        spinlock_release(&j->list_lock);
        journal1_state_unlock(b);
        if (gone)
            buffer_release(b);
        journal1_data_buffer_release(b);
    }
}

// A log block the buffer cache still holds (read at replay, or a revoke block of an earlier
// pass round the log) takes what the device is about to hold: it must not go stale behind a
// write that bypasses it.
void log_alias_refresh(journal1_journal* j, u64 device_block, const void* source) {
    block_buffer* lb = buffer_find_slow(j->device, device_block, j->block_size);
    if (!lb)
        return;
    buffer_lock(lb);
    memcpy(buffer_address(lb), source, j->block_size);
    bb_set(lb, bb_up_to_date);
    bb_clear(lb, bb_dirty);
    buffer_unlock(lb);
    buffer_release(lb);
}

// A request writing the block at `source` (in the linear map) to the log's device block, its
// completion reported in *w; null without memory. The caller submits it.
block_request* log_request(journal1_journal* j, u64 device_block, const void* source, block_sync_wait* w) {
    block_request* r = blockreq_alloc(alloc_may_sleep, 1);
    if (!r)
        return nullptr;
    log_alias_refresh(j, device_block, source);
    blockreq_one_piece(r, j->device, device_block * (j->block_size / 512),
                       {virt_to_page(source), j->block_size, u32(uptr(source) % page_size)}, block_sync_wait_done, w);
    *w = {1, 0};
    blockreq_get(r);
    return r;
}

// Waits for a request of log_request: 0 or -5.
int log_request_wait(block_request* r, block_sync_wait* w) {
    int err = block_sync_wait_for(w) ? -5 : 0;
    blockreq_put(r);
    blockreq_put(r);
    return err;
}

struct log_writer {
    journal1_journal* j;
    journal1_transaction* tr;
    bool filling = false;  // a descriptor is being filled, for device block `descriptor`
    u64 descriptor = 0;
    u32 offset = 0;
    u32 tags = 0;
    u8* last_flags = nullptr;
    u32 tag_bytes = 8;  // 12 with 64-bit block numbers
    u32 pending = 0;
    int err = 0;

    u8* desc() { return static_cast<u8*>(j->control_block); }

    // Sends the descriptor and the blocks it names together, neighbours in the log in one
    // request (up to what the device takes in one), waits for all of them, and lets the home
    // buffers out of the shadow list.
    void descriptor_flush() {
        if (!filling)
            return;
        filling = false;
        u64 at = descriptor;
        if (!tags)  // its first block could not be queued
            return;
        be32_store(last_flags, be32_load(last_flags) | log_tag_last);
        log_alias_refresh(j, at, desc());
        io_plug plug;
        io_plug_start(&plug);
        block_sync_wait dw;
        block_request* dr = run_start(at, pending + 1, desc(), &dw);
        block_request* open = dr;
        u64 open_next = at + 1;
        for (u32 i = 0; i < pending; ++i) {
            j1_log_entry* e = &j->log_batch[i];
            if (e->log) {
                buffer_hold(e->log);
                e->log->completion = buffer_write_done_sync;
                buffer_submit(blk_mode_write | blk_mode_sync, e->log);
                continue;
            }
            if (open && open_next == e->device_block && run_add(open, e->source)) {
                open_next++;
                continue;
            }
            if (open)
                submit_block_io(blk_mode_write | blk_mode_sync, open);
            open = e->request = run_start(e->device_block, pending - i, e->source, &e->wait);
            open_next = e->device_block + 1;
            if (!open)
                err = -12;  // this block never reaches the log: the transaction must not commit
        }
        if (open)
            submit_block_io(blk_mode_write | blk_mode_sync, open);
        io_plug_finish(&plug);
        if (!dr)
            err = -12;
        else if (log_request_wait(dr, &dw))
            err = -5;
        for (u32 i = 0; i < pending; ++i) {
            j1_log_entry* e = &j->log_batch[i];
            if (e->log) {
                if (buffer_written_ok(e->log) < 0)
                    err = -5;
                buffer_release(e->log);
            } else if (e->request && log_request_wait(e->request, &e->wait)) {
                err = -5;
            }
        }
        settle_batch(j, tr, j->log_batch, pending);
        pending = 0;
    }

    // A request for the log blocks from `device_block` on, room for `blocks` of them, holding
    // the first (at `source`, in the linear map) already; its completion is reported in *w.
    // Null without memory. The caller submits it and waits with log_request_wait.
    block_request* run_start(u64 device_block, u32 blocks, const void* source, block_sync_wait* w) {
        u32 room = blockreq_max_vectors(j->device);
        block_request* r = blockreq_alloc(alloc_may_sleep, blocks < room ? blocks : room);
        if (!r)
            return nullptr;
        r->device = j->device;
        r->sector = device_block * (j->block_size / 512);
        r->completion = block_sync_wait_done;
        r->private_data = w;
        *w = {1, 0};
        if (!run_add(r, source)) {
            blockreq_put(r);
            return nullptr;
        }
        blockreq_get(r);
        return r;
    }

    bool run_add(block_request* r, const void* source) {
        return blockreq_add_page(r, virt_to_page(source), j->block_size, u32(uptr(source) % page_size)) ==
               j->block_size;
    }

    // Waits for a submitted buffer: 0, or -5 when the write failed.
    static int buffer_written_ok(block_buffer* b) {
        buffer_wait_unlocked(b);
        if (bb_test_clear(b, bb_write_failed) || !bb_test(b, bb_up_to_date)) {
            bb_set(b, bb_up_to_date);
            return -5;
        }
        return 0;
    }

    // Logs one block behind the current descriptor. The home buffer sits on the shadow list
    // and is referenced; false when it could not be queued (the caller settles it).
    bool add(journal1_buffer_tracker* t, block_buffer* b, const void* source) {
        u64 home = b->block_number;
        if ((home >> 32) && !j1_wide(j)) {
            err = -5;  // a narrow log cannot name it: the transaction must not commit
            return false;
        }
        if (!filling) {
            filling = true;
            descriptor = j1_device_block(j, j1_log_take_block(j));
            memset(desc(), 0, j->block_size);
            log_header_fill(desc(), log_descriptor_block, tr->tid);
            offset = log_header_size;
            tags = 0;
            tag_bytes = j1_wide(j) ? 12 : 8;
        }
        u64 device_block = j1_device_block(j, j1_log_take_block(j));
        j1_log_entry* e = &j->log_batch[pending];
        *e = {t, b, nullptr, source, device_block, nullptr, {1, 0}};
        bool escape = be32_load(source) == log_magic;
        if (escape) {
            // The home copy keeps its first word: the log's copy, with it zeroed, goes
            // through the log block's buffer.
            e->log = buffer_get(j->device, device_block, j->block_size);
            if (!e->log) {
                err = -12;
                return false;
            }
            buffer_lock(e->log);
            memcpy(buffer_address(e->log), source, j->block_size);
            be32_store(buffer_address(e->log), 0);
            bb_set(e->log, bb_up_to_date);
            bb_clear(e->log, bb_dirty);
        } else {
            log_alias_refresh(j, device_block, source);
        }
        u32 flags = escape ? log_tag_escaped : 0;
        if (tags)
            flags |= log_tag_same_id;
        be32_store(desc() + offset, u32(home));
        be32_store(desc() + offset + 4, flags);
        if (tag_bytes == 12)
            be32_store(desc() + offset + 8, u32(home >> 32));
        last_flags = desc() + offset + 4;
        offset += tag_bytes;
        if (!tags) {
            memcpy(desc() + offset, j->uuid, 16);
            offset += 16;
        }
        tags++;
        pending++;
        if (offset + tag_bytes > j->block_size || pending == j->data_batch_size)
            descriptor_flush();
        return true;
    }

    // The block is in the log (or will not be): off the shadow list onto the forget list,
    // which holds it until the commit block is down; its frozen copy goes. Both locks held.
    static void settle_locked(journal1_journal* j, journal1_transaction* tr, journal1_buffer_tracker* t) {
        // An undo buffer keeps its frozen copy: it becomes the committed copy at the end.
        if (t->frozen_copy && !t->committed_copy) {
            cold_journal1_free_buffer_copy(t->frozen_copy, j->block_size);
            t->frozen_copy = nullptr;
        }
        journal1_list_attach(t, tr, j1_list_forget);
    }

    static void settle(journal1_journal* j, journal1_transaction* tr, journal1_buffer_tracker* t, block_buffer* b) {
        journal1_state_lock(b);
        spinlock_acquire(&j->list_lock);
        settle_locked(j, tr, t);
        spinlock_release(&j->list_lock);
        journal1_state_unlock(b);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);  // the unlock is a plain store
        bit_waiters_wake(&b->state, bb_journal_shadow_wait_bit);
        buffer_release(b);
    }

    // settle for a descriptor's worth of blocks, the list lock taken once for all of them.
    static void settle_batch(journal1_journal* j, journal1_transaction* tr, j1_log_entry* e, u32 n) {
        spinlock_acquire(&j->list_lock);
        for (u32 i = 0; i < n; ++i) {
            block_buffer* b = e[i].home;
            j1_state_lock_under_list_lock(j, b);
            settle_locked(j, tr, e[i].tracker);
            journal1_state_unlock(b);
        }
        spinlock_release(&j->list_lock);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);  // the unlocks are plain stores
        for (u32 i = 0; i < n; ++i) {
            bit_waiters_wake(&e[i].home->state, bb_journal_shadow_wait_bit);
            buffer_release(e[i].home);
        }
    }
};

// The list lock held: the first tracker on the transaction's list of `kind`, its buffer
// referenced and state-locked, or null when the list is empty. *still tells whether the tracker
// is on that list yet (the list lock may have been let go on the way).
journal1_buffer_tracker* list_first_locked(journal1_journal* j, journal1_transaction* tr, u32 kind, bool* still) {
    journal1_buffer_tracker* t = tr->lists[kind - 1];
    if (!t)
        return nullptr;
    // The tracker's reference keeps the buffer while the list lock is let go.
    buffer_hold(t->buffer);
    j1_state_lock_under_list_lock(j, t->buffer);
    *still = t->transaction == tr && t->kind == kind;
    return t;
}

// The transaction's metadata into the log: each buffer sits on the shadow list while its
// contents go to the log, then on the forget list until the commit block is written. Buffers
// move to the shadow list a batch at a time, under one hold of the list lock; they are logged
// outside it (taking log blocks may checkpoint).
int metadata_write(journal1_journal* j, journal1_transaction* tr) {
    constexpr u32 batch_max = 32;
    struct staged {
        journal1_buffer_tracker* tracker;
        block_buffer* buffer;  // referenced
        const void* source;
    };
    staged batch[batch_max];
    log_writer w{j, tr};
    for (;;) {
        u32 n = 0;
        spinlock_acquire(&j->list_lock);
        while (n < batch_max) {
            bool still;
            journal1_buffer_tracker* t = list_first_locked(j, tr, j1_list_metadata, &still);
            if (!t)
                break;
            block_buffer* b = t->buffer;
            if (!still) {
                journal1_state_unlock(b);
                buffer_release(b);
                continue;
            }
            if ((j->flags & j1_flag_aborted) || w.err) {
                // Nothing of an aborted transaction may reach home.
                bb_clear(b, bb_journal_dirty);
                bool gone = journal1_list_move_core(t);
                journal1_state_unlock(b);
                if (gone)
                    buffer_release(b);
                buffer_release(b);
                continue;
            }
            // The frozen copy is the committing transaction's contents while a running one
            // changes the buffer; without one, the shadow list keeps writers off the buffer
            // until its log write is done.
            const void* source = t->frozen_copy ? t->frozen_copy : buffer_address(b);
            journal1_list_attach(t, tr, j1_list_shadow);
            journal1_state_unlock(b);
            batch[n++] = {t, b, source};
        }
        spinlock_release(&j->list_lock);
        if (!n)
            break;
        for (u32 i = 0; i < n; ++i) {
            staged* e = &batch[i];
            // After a failure nothing more is logged: the transaction will not commit, and the
            // abort keeps its buffers from home.
            if (w.err || !w.add(e->tracker, e->buffer, e->source))
                log_writer::settle(j, tr, e->tracker, e->buffer);
        }
    }
    w.descriptor_flush();
    return w.err;
}

int commit_block_write(journal1_journal* j, journal1_transaction* tr) {
    u64 at = j1_device_block(j, j1_log_take_block(j));
    memset(j->control_block, 0, j->block_size);
    log_header_fill(j->control_block, log_commit_block, tr->tid);
    u32 mode = blk_mode_write | blk_mode_sync;
    if (j->flags & j1_flag_barrier) {
        // Home blocks on another device must be stable too before the commit names them.
        if (j->fs_device != j->device)
            (void)block_flush_cache(j->fs_device, alloc_kernel, nullptr);
        mode |= blk_mode_flush | blk_mode_fua;
    }
    block_sync_wait w;
    block_request* r = log_request(j, at, j->control_block, &w);
    if (!r)
        return -12;
    submit_block_io(mode, r);
    return log_request_wait(r, &w);
}

// After the commit block: copies settle, buffers go on the checkpoint list and are refiled.
// The list lock is held across many buffers; it is let go now and then so that others get in.
void buffers_refile(journal1_journal* j, journal1_transaction* tr, u32 kind) {
    constexpr u32 lock_break = 64;
    spinlock_acquire(&j->list_lock);
    for (u32 done = 1;; ++done) {
        bool still;
        journal1_buffer_tracker* t = list_first_locked(j, tr, kind, &still);
        if (!t)
            break;
        block_buffer* b = t->buffer;
        bool gone = false;
        if (still) {
            if (t->committed_copy) {
                cold_journal1_free_buffer_copy(t->committed_copy, j->block_size);
                t->committed_copy = t->frozen_copy;
                t->frozen_copy = nullptr;
            } else if (t->frozen_copy) {
                cold_journal1_free_buffer_copy(t->frozen_copy, j->block_size);
                t->frozen_copy = nullptr;
            }
            if (t->checkpoint_transaction)
                journal1_checkpoint_remove(t);
            if (j->flags & j1_flag_aborted)
                bb_clear(b, bb_journal_dirty);
            if (bb_test(b, bb_journal_freed) && !t->next_owner) {
                // Freed in this transaction: its home copy must never be written again.
                bb_clear(b, bb_journal_freed);
                bb_clear(b, bb_journal_dirty);
                bb_clear(b, bb_dirty);
            }
            if (bb_test(b, bb_journal_dirty))
                j1_checkpoint_insert(t, tr);
            gone = journal1_list_move_core(t);
        }
        journal1_state_unlock(b);
        // Releasing a buffer is a count going down: it may happen under the list lock.
        if (gone)
            buffer_release(b);
        buffer_release(b);
        if (done % lock_break == 0) {
            spinlock_release(&j->list_lock);
            spinlock_acquire(&j->list_lock);
        }
    }
    spinlock_release(&j->list_lock);
}

void commit_thread_body(void* data) {
    journal1_journal* j = static_cast<journal1_journal*>(data);
    for (;;) {
        wait_entry_record w;
        wait_entry_init(&w, current_task(), wait_entry_default_wake);
        wait_entry_prepare(&j->commit_wait, &w, task_state_interruptible);
        rwlock_write_acquire(&j->state_lock);
        bool due = __atomic_exchange_n(&j->timer_fired, 0, __ATOMIC_ACQ_REL) && j->running &&
                   s32(u32(tick_count) - j->running->commit_due) >= 0;
        if (due)
            journal1_start_commit_locked(j, j->running->tid);
        bool work = j->running && tid_after(j->commit_request, j->commit_sequence);
        bool stop = j->commit_thread_stop;
        rwlock_write_release(&j->state_lock);
        if (!work && !stop)
            run_scheduler();
        wait_entry_finish(&j->commit_wait, &w);
        if (work)
            journal1_commit_run(j);
        else if (stop)
            break;
    }
    completion_signal_all(&j->commit_thread_done);
}

}  // namespace

void j1_commit_wake(journal1_journal* j) { wait_queue_wake(&j->commit_wait, wake_mode_normal, 1, nullptr); }

int journal1_commit_thread_start(journal1_journal* j) {
    if (j->commit_task)
        return 0;
    completion_init(&j->commit_thread_done);
    char name[48];
    snprintf(name, sizeof name, "journal/%s", j->device && j->device->disk ? j->device->disk->name : "?");
    name[15] = 0;  // a command name holds 16 bytes
    task_record* t = system_thread_run(commit_thread_body, j, name, -1);
    if (is_err_or_null(t))
        return t ? int(reinterpret_cast<long>(t)) : -12;
    j->commit_task = t;
    return 0;
}

int journal1_commit_run(journal1_journal* j) {
    rwlock_write_acquire(&j->state_lock);
    if (!j->running || j->committing) {
        rwlock_write_release(&j->state_lock);
        return 0;
    }
    rwlock_write_release(&j->state_lock);
    if (j->flags & j1_flag_flush_superblock) {
        j->flags &= ~j1_flag_flush_superblock;
        (void)journal1_superblock_update(j, 1);
    }
    s64 started = mono_time_ns();
    journal1_commit_start(j);

    rwlock_write_acquire(&j->state_lock);
    journal1_transaction* tr = j->running;
    tr->state = j1_flushing;
    j->committing = tr;
    j->running = nullptr;
    j1_revoke_switch(j);
    rwlock_write_release(&j->state_lock);
    wait_queue_wake(&j->start_queue, wake_mode_normal, 0, nullptr);

    int err = journal1_data_buffers_submit(j, tr);
    int oerr = j1_ordered_inodes_write(j, tr);
    int werr = data_wait(j, tr);
    if (!werr)
        werr = oerr;
    if (err || werr) {
        journal1_log(j, KERN_WARNING, "I/O error while writing ordered data");
        if (j->flags & j1_flag_async_commit_opt)
            journal1_abort(j, -5);
    }

    rwlock_write_acquire(&j->state_lock);
    tr->log_start = j->head;
    bool first = !j->tail;
    if (first && !(j->flags & j1_flag_aborted)) {
        j->tail = j->head;
        j->tail_sequence = tr->tid;
    }
    rwlock_write_release(&j->state_lock);
    if (first && !(j->flags & j1_flag_aborted))
        (void)journal1_superblock_update(j, 1);

    err = j1_revoke_write(j, tr);
    tr->state = j1_committing_log;
    if (!err)
        err = metadata_write(j, tr);
    else
        (void)metadata_write(j, tr);  // refiles what an abort keeps from the log
    if (!err && !(j->flags & j1_flag_aborted))
        err = commit_block_write(j, tr);
    if (err)
        journal1_abort(j, -5);

    tr->state = j1_finished;
    buffers_refile(j, tr, j1_list_forget);
    buffers_refile(j, tr, j1_list_shadow);
    buffers_refile(j, tr, j1_list_metadata);
    buffers_refile(j, tr, j1_list_reserved);
    j1_ordered_inodes_done(j, tr);
    // Blocks this transaction freed may be reused from here on: the owner's callbacks say so.
    if (j->commit_callback)
        j->commit_callback(j, tr);

    rwlock_write_acquire(&j->state_lock);
    spinlock_acquire(&j->list_lock);
    bool keep = tr->checkpoint_list != nullptr;
    if (keep)
        j1_checkpoint_ring_add(j, tr);
    j->committing = nullptr;
    j->commit_sequence = tr->tid;
    j->commits_done++;
    s64 took = mono_time_ns() - started;
    if (took < 0)
        took = 0;
    j->mean_commit_ns = j->mean_commit_ns ? (u64(took) + j->mean_commit_ns * 3) / 4 : u64(took);
    spinlock_release(&j->list_lock);
    rwlock_write_release(&j->state_lock);
    if (!keep)
        j1_transaction_free(tr);
    wait_queue_wake(&j->done_commit, wake_mode_normal, 0, nullptr);
    wait_queue_wake(&j->start_queue, wake_mode_normal, 0, nullptr);
    return (j->flags & j1_flag_aborted) ? -5 : 0;
}

int journal1_start_commit_locked(journal1_journal* j, u32 tid) {
    if (!tid_after(tid, j->commit_request))
        return 0;
    if (!j->running || j->running->tid != tid)
        if (!j->committing || j->committing->tid != tid)
            return 0;
    j->commit_request = tid;
    if (j->commit_task)
        j1_commit_wake(j);
    return 1;
}

int journal1_start_commit(journal1_journal* j, u32 tid) {
    rwlock_write_acquire(&j->state_lock);
    int r = journal1_start_commit_locked(j, tid);
    rwlock_write_release(&j->state_lock);
    return r;
}

int journal1_commit_kick(journal1_journal* j, u32* tid) {
    rwlock_write_acquire(&j->state_lock);
    int r = 0;
    if (j->running) {
        *tid = j->running->tid;
        journal1_start_commit_locked(j, *tid);
        r = 1;
    } else if (j->committing) {
        *tid = j->committing->tid;
        r = 1;
    }
    rwlock_write_release(&j->state_lock);
    return r;
}

int journal1_wait_commit(journal1_journal* j, u32 tid) {
    for (;;) {
        rwlock_write_acquire(&j->state_lock);
        bool done = !tid_after(tid, j->commit_sequence) || !tid_after(j->next_tid, tid);
        if (done) {
            rwlock_write_release(&j->state_lock);
            break;
        }
        if (!j->commit_task) {
            // One waiter at a time runs the commit; the others wait for it as for the thread,
            // then look again (the commit it ran may not have been theirs).
            bool busy = j->waiter_committing || j->committing;
            if (!busy && !j->running) {
                rwlock_write_release(&j->state_lock);
                break;
            }
            if (!busy) {
                j->waiter_committing = 1;
                rwlock_write_release(&j->state_lock);
                journal1_commit_run(j);
                rwlock_write_acquire(&j->state_lock);
                j->waiter_committing = 0;
                rwlock_write_release(&j->state_lock);
                wait_queue_wake(&j->done_commit, wake_mode_normal, 0, nullptr);
                continue;
            }
        } else if (tid_after(tid, j->commit_request)) {
            j->commit_request = tid;
            j1_commit_wake(j);
        }
        wait_entry_record w;
        wait_entry_init(&w, current_task(), wait_entry_default_wake);
        wait_entry_prepare(&j->done_commit, &w, task_state_uninterruptible);
        rwlock_write_release(&j->state_lock);
        if (tid_after(tid, __atomic_load_n(&j->commit_sequence, __ATOMIC_ACQUIRE)))
            run_scheduler();
        wait_entry_finish(&j->done_commit, &w);
    }
    return (j->flags & j1_flag_aborted) ? -5 : 0;
}

int journal1_commit_sends_flush(journal1_journal* j, u32 tid) {
    if (!(j->flags & j1_flag_barrier))
        return 0;
    rwlock_read_acquire(&j->state_lock);
    int r = tid_after(tid, j->commit_sequence) && tid_after(j->next_tid, tid);
    rwlock_read_release(&j->state_lock);
    return r;
}

int journal1_commit_nested_force(journal1_journal* j) {
    rwlock_write_acquire(&j->state_lock);
    journal1_handle* h = journal1_current_handle();
    u32 tid;
    if (j->running && !(h && h->transaction == j->running)) {
        tid = j->running->tid;
        journal1_start_commit_locked(j, tid);
    } else if (j->committing) {
        tid = j->committing->tid;
    } else {
        rwlock_write_release(&j->state_lock);
        return 0;
    }
    rwlock_write_release(&j->state_lock);
    journal1_wait_commit(j, tid);
    return 1;
}

int journal1_flush(journal1_journal* j) {
    for (;;) {
        rwlock_write_acquire(&j->state_lock);
        journal1_transaction* t = j->running ? j->running : j->committing;
        u32 tid = t ? t->tid : 0;
        if (t)
            journal1_start_commit_locked(j, tid);
        rwlock_write_release(&j->state_lock);
        if (!t)
            break;
        journal1_wait_commit(j, tid);
        if (j->flags & j1_flag_aborted)
            break;
    }
    if (j->flags & j1_flag_aborted)
        return -5;
    int err = 0;
    mutex_acquire(&j->checkpoint_mutex);
    while (j->checkpoint_ring && !err)
        err = j1_checkpoint_oldest(j);
    if (!err)
        err = j1_cleanup_tail(j);
    mutex_release(&j->checkpoint_mutex);
    if (j->flags & j1_flag_aborted)
        return -5;
    return err;
}

}  // namespace kern
