// Handles and the journal buffer operations, with or without a journal. Without one a
// "handle" is the task's nesting depth, kept in its journal-handle word (always below 4096,
// so it is never taken for a real handle).
#include "ext4/inode/e4_handle.h"
#include "ext4/inode/e4_trace.h"

#include "base/assertion.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "ext4/mount/e4_error.h"
#include "vfs/block/block_buffer.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

// Lets ext4 code run the same start, change and stop steps whether or not the volume has a
// journal. A start returns either a real journal handle or a small nesting count kept in the
// task's handle word, and the buffer operations test which of the two they were given. Real
// handles go to the journal layer; a count makes them act on the buffer directly or do nothing. A
// journal failure is stored in the handle's error field, so that the stop returns and reports it
// even if a caller in between ignored it.
uptr handle_word() {
    task_record* t = current_task();
    return t ? reinterpret_cast<uptr>(t->journal_handle) : 0;
}
void handle_word_set(uptr w) { current_task()->journal_handle = reinterpret_cast<void*>(w); }

journal2_handle* count_handle(uptr n) { return reinterpret_cast<journal2_handle*>(n); }

// The journal a real handle belongs to (kept in the handle, so it is there even after its
// transaction was locked for commit).
journal2_journal* journal_of(journal2_handle* h) {
    return h->journal ? h->journal : h->transaction ? h->transaction->journal : nullptr;
}

// Waits while the volume is frozen for writes and more (a handle may not start then).
void wait_thawed(superblock_record* sb) {
    // Lower freeze levels do not hold a start back; only freeze_complete does.
    if (__atomic_load_n(&sb->frozen, __ATOMIC_ACQUIRE) < s32(freeze_complete))
        return;
    wait_entry_record e;
    wait_entry_init(&e, current_task(), wait_entry_default_wake);
    for (;;) {
        // Queued before the level is read again: a thaw that comes between the test and the sleep
        // then still wakes this task.
        wait_entry_prepare(&sb->unfrozen_wait, &e, task_state_uninterruptible);
        if (__atomic_load_n(&sb->frozen, __ATOMIC_ACQUIRE) < s32(freeze_complete))
            break;
        run_scheduler();
    }
    wait_entry_finish(&sb->unfrozen_wait, &e);
}

}  // namespace

// The cast from the void pointer adjusts nothing, so the core must stay at the very start of the
// per-mount record.
e4_fs_core* e4_core(superblock_record* sb) { return sb ? static_cast<e4_fs_core*>(sb->private_data) : nullptr; }

// A core with no superblock attached counts as writable.
bool e4_read_only(const e4_fs_core* fs) { return fs->sb && (fs->sb->flags & sb_read_only); }

journal2_handle* e4_current_handle() {
    uptr w = handle_word();
    // Zero and real handles both fall through to the journal layer's own lookup.
    if (w && w < journal2_handle_floor)
        return count_handle(w);
    return journal2_current_handle();
}

journal2_handle* e4_handle_start(superblock_record* sb, s32 credits) {
    tracepoint_fire(tracepoint_e4_ev_journal_start, static_cast<const superblock_record*>(sb), credits,
                    u32(uptr(__builtin_return_address(0))));
    e4_fs_core* fs = e4_core(sb);
    // Tested before anything is counted or started, so a refused start must not be stopped.
    if (sb->flags & sb_read_only)
        return err_ptr<journal2_handle>(-30);
    // A nested start skips the wait, since sleeping here would keep the task's outer handle open
    // for as long as the freeze lasts.
    if (!e4_current_handle())
        wait_thawed(sb);
    journal2_journal* j = fs->journal;
    if (!j) {
        uptr w = handle_word();
        // Keeps the new count below the floor: at 4094 the start still passes and gives 4095, at
        // 4095 it stops here. It also catches a real handle left in the word.
        KERN_ASSERT(w < journal2_handle_floor - 1);
        // The outermost start turns 0 into 1 and returns 1, one nested in it returns 2. The
        // credits play no part without a journal.
        handle_word_set(w + 1);
        return count_handle(w + 1);
    }
    if (j->flags & journal2_flag_aborted) {
        e4_fs_abort(sb, "e4_handle_start", __LINE__, "detected aborted journal");
        return err_ptr<journal2_handle>(-30);
    }
    return journal2_start(j, credits);
}

journal2_handle* e4_handle_start_inode(inode_record* inode, s32 credits) { return e4_handle_start(inode->sb, credits); }

int e4_handle_stop(const char* where, u32 line, journal2_handle* h) {
    if (!e4_handle_valid(h)) {
        uptr n = reinterpret_cast<uptr>(h);
        // Counts must be stopped innermost first: with two open, only 2 matches the word, and
        // stopping it puts 1 back for the outer one.
        KERN_ASSERT(n != 0 && handle_word() == n);
        handle_word_set(n - 1);
        return 0;
    }
    // Stopping may free the handle and, once committed, its transaction: what the report needs
    // is taken before.
    journal2_journal* j = journal_of(h);
    superblock_record* sb = j ? j->owner : nullptr;
    int err = h->error;
    int rc = journal2_stop(h);
    // The error stored earlier wins over the result of the stop: with -5 in the handle and -30
    // from the stop, -5 is reported and returned.
    if (!err)
        err = rc;
    if (err && sb)
        e4_error_std(sb, where, line, err);
    return err;
}

void e4_handle_abort_report(const char* where, u32 line, const char* what, block_buffer* b, journal2_handle* h,
                            int err) {
    KERN_ASSERT(e4_handle_valid(h));
    // Only the first failure is kept, as later ones are often just its consequences. This comes
    // before the early return below, so the error is stored even when nothing is logged.
    if (!h->error)
        h->error = err;
    journal2_journal* j = journal_of(h);
    if ((h->flags & j1_handle_aborted) || (j && (j->flags & journal2_flag_aborted)))
        return;
    char buf[16];
    const char* text = e4_error_text(j ? j->owner : nullptr, err, buf);
    if (b)
        log_printf(KERN_ERR "ext4: %s:%u: aborting transaction: %s in %s (block %llu)\n", where, line,
                   text ? text : "?", what, static_cast<unsigned long long>(b->block_number));
    else
        log_printf(KERN_ERR "ext4: %s:%u: aborting transaction: %s in %s\n", where, line, text ? text : "?", what);
    // Silences further reports for this handle and makes e4_jnl_dirty_metadata refuse it with -30.
    h->flags |= j1_handle_aborted;
}

// Must come before the buffer is changed, so that the journal can preserve what an older
// transaction still needs of it.
int e4_jnl_write_access(const char* where, u32 line, journal2_handle* h, block_buffer* b) {
    if (!e4_handle_valid(h))
        return 0;
    int err = journal2_get_write_access(h, b);
    if (err)
        e4_handle_abort_report(where, line, "write access", b, h, err);
    return err;
}

// For a newly allocated block about to be filled, whose old contents do not matter.
int e4_jnl_create_access(const char* where, u32 line, journal2_handle* h, block_buffer* b) {
    if (!e4_handle_valid(h))
        return 0;
    int err = journal2_get_create_access(h, b);
    if (err)
        e4_handle_abort_report(where, line, "create access", b, h, err);
    return err;
}

int e4_jnl_dirty_metadata(const char* where, u32 line, journal2_handle* h, inode_record* inode, block_buffer* b) {
    if (e4_handle_valid(h)) {
        // A handle whose transaction aborted files nothing more.
        journal2_journal* j = journal_of(h);
        int err = (h->flags & j1_handle_aborted) || (j && (j->flags & journal2_flag_aborted))
                      ? -30
                      : journal2_dirty_metadata(h, b);
        // The failure stays in the handle: its owner stops it (stopping it here as well would
        // leave the owner a freed handle).
        if (err)
            e4_handle_abort_report(where, line, "dirty metadata", b, h, err);
        return err;
    }
    if (inode)
        buffer_mark_dirty_for_inode(b, inode);
    else
        buffer_mark_dirty(b);
    if (inode && (inode->flags & inode_flag_sync)) {
        int err = buffer_sync_dirty(b);
        // The sync call can return 0 although the write failed; a buffer that is no longer up to
        // date shows it.
        if (!err && !bb_test(b, bb_up_to_date))
            err = -5;
        if (err) {
            e4_fs_core* fs = e4_core(inode->sb);
            if (fs && fs->disk) {
                // Guards the two halves as one record: block 0x100000005 is stored as lo 5, hi 1.
                // The guard ends with this block, so the lock is not held during the report below.
                spinlock_guard guard(&fs->error_lock);
                fs->disk->last_error_block_lo = u32(b->block_number);
                fs->disk->last_error_block_hi = u32(b->block_number >> 32);
            }
            e4_inode_error(inode, where, line, b->block_number, "IO error syncing itable block");
            // Whatever the sync returned, the caller sees -5.
            return -5;
        }
    }
    return 0;
}

int e4_jnl_dirty_super(const char* where, u32 line, journal2_handle* h, superblock_record* sb) {
    e4_fs_core* fs = e4_core(sb);
    if (!e4_handle_valid(h) || !fs->journal) {
        // Without a journal the superblock is only marked here; nothing is written yet.
        sb->dirty = 1;
        return 0;
    }
    int err = journal2_dirty_metadata(h, fs->super_buffer);
    if (err)
        e4_handle_abort_report(where, line, "dirty superblock", fs->super_buffer, h, err);
    return err;
}

int e4_jnl_forget(const char* where, u32 line, journal2_handle* h, int is_metadata, inode_record* inode,
                  block_buffer* b, u64 block) {
    tracepoint_fire(tracepoint_e4_ev_buffer_forget, static_cast<const inode_record*>(inode), s32(is_metadata), block);
    if (!e4_handle_valid(h)) {
        if (b) {
            // The block is being freed, so its old contents must not be written out later over
            // whatever reuses it.
            bb_clear(b, bb_dirty);
            buffer_release(b);
        }
        return 0;
    }
    // Without an inode, the volume is found through the handle's journal.
    e4_fs_core* fs = e4_core(inode ? inode->sb : journal_of(h)->owner);
    u32 mode = fs ? fs->mount_options & e4_opt_data_mask : e4_opt_data_ordered;
    u32 iflags = inode && fs && fs->ops && fs->ops->inode_flags ? fs->ops->inode_flags(inode) : 0;
    bool regular = inode && mode_is_regular(inode->mode);
    bool revoke = mode != e4_opt_data_journal &&
                  (is_metadata || !regular ||
                   ((iflags & e4_inode_flag_journal_data) && !(fs && (fs->mount_options & e4_opt_delalloc))));
    if (revoke) {
        // Works by block number, so a block with no buffer in memory can be revoked too.
        int err = journal2_revoke(h, block, b);
        if (err) {
            e4_handle_abort_report(where, line, "revoke", b, h, err);
            if (fs)
                e4_fs_abort(fs->sb, where, line, "error %d when attempting revoke", err);
        }
        return err;
    }
    KERN_ASSERT(mode == e4_opt_data_ordered || mode == e4_opt_data_writeback || mode == 0);
    // With no buffer there is nothing for the journal to drop.
    if (!b)
        return 0;
    int err = journal2_forget(h, b);
    if (err)
        e4_handle_abort_report(where, line, "forget", b, h, err);
    return err;
}

int e4_commit_force(superblock_record* sb) {
    e4_fs_core* fs = e4_core(sb);
    // Success here means there was nothing to commit, not that a commit took place.
    if (!fs->journal || (sb->flags & sb_read_only))
        return 0;
    return journal2_force_commit(fs->journal);
}

void e4_journal_params_set(superblock_record* sb, journal2_journal* j) {
    e4_fs_core* fs = e4_core(sb);
    journal2_params_set(j, fs->commit_interval, fs->min_batch_time, fs->max_batch_time);
    // The flag word is shared with the running journal, so both bits are changed under its state
    // lock.
    rwlock_write_guard guard(&j->state_lock);
    if (fs->mount_options & e4_opt_barrier)
        j->flags |= journal2_flag_barrier;
    else
        j->flags &= ~journal2_flag_barrier;
    if (fs->mount_options & e4_opt_data_err_abort)
        j->flags |= journal2_flag_abort_on_data_error;
    else
        j->flags &= ~journal2_flag_abort_on_data_error;
}

}  // namespace kern
