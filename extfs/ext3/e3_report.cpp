// ext3 reports and error policy, the journal wrappers every ext3 file goes through, the hooks
// that let the shared ext2 routines change metadata inside the task's handle, and the
// superblock write-back.
#include <cstdarg>

#include "base/block/block_layer.h"
#include "base/journal/journal1.h"
#include "base/lib/format.h"
#include "base/log.h"
#include "extfs/ext3/e3_fs.h"
#include "extfs/journal/journal1_access.h"
#include "irq_time/time/timekeeping.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_device.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

// Falls back to "?" when any link from fs to the disk is null, so a report can be printed for a
// half-built mount or for no mount.
const char* device_name(e3_fs_info* fs) {
    return fs && fs->e2.device && fs->e2.device->disk ? fs->e2.device->disk->name : "?";
}

// Marks both the mounted copy of the state and the superblock image, under sb_lock so that the two
// change together. Nothing is written here: the mark reaches the disk when e3_superblock_commit
// writes the buffer.
void set_errors_state(e3_fs_info* fs) {
    spinlock_guard guard(&fs->e2.sb_lock);
    fs->e2.mount_state |= ext_state_errors;
    fs->e2.disk->state |= ext_state_errors;
}

bool journal_aborted(e3_fs_info* fs) { return fs->journal && (fs->journal->flags & j1_flag_aborted); }

// Reports a failed journal operation on a buffer and aborts the handle (the result is passed on).
int checked(const char* where, const char* what, journal1_handle* h, int err) {
    // Any nonzero result counts as a failure, positive ones included, and the caller gets it back
    // unchanged.
    if (err)
        e3_handle_abort_report(where, what, h, err);
    return err;
}

void policy_hook(e2_fs_info* fs) { e3_error_policy(e3_of(fs)); }

// A non-null result means the buffer's state lock is held, and the caller must end with
// copy_unlock_hook. On null the lock is not held and must not be released.
const u32* copy_lock_hook(block_buffer* b) {
    if (!buffer_tracked(b))
        return nullptr;
    // The test above ran without the lock, so the tracker may have gone since. It is tested again
    // here, where it can no longer change under the reader.
    journal1_state_lock(b);
    journal1_buffer_tracker* t = buffer_tracked(b) ? buffer_tracker(b) : nullptr;
    if (t && t->committed_copy)
        return static_cast<const u32*>(t->committed_copy);
    journal1_state_unlock(b);
    return nullptr;
}
void copy_unlock_hook(block_buffer* b) { journal1_state_unlock(b); }

// The shared routines run inside the caller's handle: without one there is nothing to
// change metadata in.
int bitmap_access_hook(e2_fs_info*, block_buffer* b) {
    // Bitmaps ask for undo access, while other metadata goes through meta_access_hook and plain
    // write access.
    journal1_handle* h = e3_current_handle();
    return h ? e3_jnl_undo_access("e3_bitmap_access", h, b) : -erofs;
}
int meta_access_hook(e2_fs_info*, block_buffer* b) {
    journal1_handle* h = e3_current_handle();
    return h ? e3_jnl_write_access("e3_meta_access", h, b) : -erofs;
}
int meta_dirty_hook(e2_fs_info*, block_buffer* b) {
    journal1_handle* h = e3_current_handle();
    return h ? e3_jnl_dirty_metadata("e3_meta_dirty", h, b) : -erofs;
}
void access_release_hook(e2_fs_info*, block_buffer* b) {
    // The handle is looked up again, as no hook is given one. Outside a handle there is no access
    // to give back, so nothing happens.
    if (journal1_handle* h = e3_current_handle())
        journal1_access_cancel(h, b);
}

// Formats in two passes. The caller's message is expanded into text first and cut at 255
// characters. It is then printed as an argument, so a percent sign that came in with a name is not
// read as a format.
void vreport(e3_fs_info* fs, const char* level, const char* kind, const char* function, const char* fmt, va_list ap) {
    char text[256];
    vsnprintf(text, sizeof text, fmt, ap);
    // The doubled percent signs survive this pass as "%s" for log_printf. With the longest kind
    // used here, "warning", the string takes 33 characters after the level, which leaves 6 for the
    // level before the terminator. A longer kind or level needs a larger buffer, or snprintf cuts
    // the format short.
    char format[40];
    snprintf(format, sizeof format, "%sext3 %s (device %%s): %%s: %%s\n", level, kind);
    log_printf(format, device_name(fs), function, text);
}

}  // namespace

const e2_fs_hooks e3_hooks = {
    .name = "ext3",
    .error_policy = policy_hook,
    .committed_copy_lock = copy_lock_hook,
    .committed_copy_unlock = copy_unlock_hook,
    .bitmap_access = bitmap_access_hook,
    .meta_access = meta_access_hook,
    .meta_dirty = meta_dirty_hook,
    .access_release = access_release_hook,
};

// Applies the mount's errors= choice once an error has been logged. The steps run from marking the
// volume, through stopping the journal and the remount, to the superblock write, and a panic comes
// last because nothing after it would run.
void e3_error_policy(e3_fs_info* fs) {
    set_errors_state(fs);
    // On a read-only mount the error state stays in memory: no superblock write follows and no
    // panic either.
    if (e3_read_only(fs))
        return;
    if (!(fs->options & e3_opt_errors_cont)) {
        // An atomic OR keeps option bits that another thread sets at the same moment.
        __atomic_fetch_or(&fs->options, e3_opt_abort, __ATOMIC_RELAXED);
        if (fs->journal)
            journal1_abort(fs->journal, -eio);
    }
    if (fs->options & e3_opt_errors_ro) {
        log_printf(KERN_CRIT "ext3 (%s): error: remounting filesystem read-only\n", device_name(fs));
        e2_mount_make_read_only(&fs->e2);
    }
    // Written before a possible panic, so that the error state is already on its way to the disk
    // when the machine stops.
    e3_superblock_commit(fs);
    if (fs->options & e3_opt_errors_panic)
        panic_halt("ext3 (%s): panic forced after error", device_name(fs));
}

void e3_fs_error(e3_fs_info* fs, const char* function, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vreport(fs, KERN_CRIT, "error", function, fmt, ap);
    va_end(ap);
    e3_error_policy(fs);
}

// Gives either a literal or buf, so the result is valid only as long as the caller's buffer. For
// example -5 gives "IO failure", while -22 gives "error 22" in buf. A null fs is accepted and
// reads as an aborted journal for -erofs. Null comes back only if formatting fails, which callers
// print as "?".
const char* e3_error_text(e3_fs_info* fs, int err, char buf[24]) {
    switch (err) {
    case -eio:
        return "IO failure";
    case -enomem:
        return "Out of memory";
    case -erofs:
        if (!fs || journal_aborted(fs))
            return "Journal has aborted";
        return "Readonly filesystem";
    default:
        // A stored error word may be any 32 bits: the most negative has no positive int.
        if (snprintf(buf, 24, "error %lld", -static_cast<long long>(err)) < 0)
            return nullptr;
        return buf;
    }
}

void e3_error_std(e3_fs_info* fs, const char* function, int err) {
    // A read-only mount refusing a change outside any handle is no error of the volume.
    if (err == -erofs && !e3_current_handle() && e3_read_only(fs))
        return;
    char buf[24];
    const char* text = e3_error_text(fs, err, buf);
    log_printf(KERN_CRIT "ext3 error (device %s) in %s: %s\n", device_name(fs), function, text ? text : "?");
    e3_error_policy(fs);
}

// Harsher than e3_error_policy: the errors= choice matters only for the panic, and otherwise the
// mount goes read-only and the journal is aborted. Only mount_state is marked, and the superblock
// is not written from here.
void e3_fs_abort(e3_fs_info* fs, const char* function, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vreport(fs, KERN_CRIT, "abort", function, fmt, ap);
    va_end(ap);
    if (fs->options & e3_opt_errors_panic)
        panic_halt("ext3 (%s): panic from previous error", device_name(fs));
    // A mount that is already read-only gets the message alone, so the remount and the journal
    // abort are not repeated.
    if (e3_read_only(fs))
        return;
    log_printf(KERN_CRIT "ext3 (%s): remounting filesystem read-only\n", device_name(fs));
    {
        spinlock_guard guard(&fs->e2.sb_lock);
        fs->e2.mount_state |= ext_state_errors;
    }
    e2_mount_make_read_only(&fs->e2);
    __atomic_fetch_or(&fs->options, e3_opt_abort, __ATOMIC_RELAXED);
    if (fs->journal)
        journal1_abort(fs->journal, -eio);
}

void e3_fs_warning(e3_fs_info* fs, const char* function, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vreport(fs, KERN_WARNING, "warning", function, fmt, ap);
    va_end(ap);
}

// Failure comes back as an error pointer, so callers test with is_err before using the handle. A
// read-only mount is refused quietly, while an aborted journal on a writable mount first runs
// e3_fs_abort, which takes the mount read-only.
journal1_handle* e3_handle_start(superblock_record* sb, s32 credits) {
    e3_fs_info* fs = e3_sb(sb);
    if (sb->flags & sb_read_only)
        return err_ptr<journal1_handle>(-erofs);
    if (journal_aborted(fs)) {
        e3_fs_abort(fs, "e3_handle_start", "Detected aborted journal");
        return err_ptr<journal1_handle>(-erofs);
    }
    return journal1_handle_open(fs->journal, credits);
}

// Closes the handle and reports what went wrong during its life. An error already stored in the
// handle wins over the result of the close.
int e3_handle_stop(const char* where, journal1_handle* h) {
    int err = h->error;
    // The error and the journal are fetched before the close, because the handle must not be
    // touched after it. A handle without its own journal pointer is traced through its
    // transaction.
    journal1_journal* j = h->journal ? h->journal : h->transaction ? h->transaction->journal : nullptr;
    int rc = journal1_handle_close(h);
    if (!err)
        err = rc;
    // The journal's owner is the superblock the error is charged to. Without one the error is
    // returned but not reported.
    if (err && j && j->owner)
        e3_error_std(e3_sb(j->owner), where, err);
    return err;
}

// Stops this handle, not the whole journal. The first error stays in h->error, where
// e3_handle_stop finds it and applies the mount's policy.
void e3_handle_abort_report(const char* where, const char* what, journal1_handle* h, int err) {
    if (!h->error)
        h->error = err;
    // Later failures on the same handle end here, so one broken handle logs a single message.
    if (journal1_handle_is_aborted(h))
        return;
    char buf[24];
    journal1_journal* j = h->journal ? h->journal : h->transaction ? h->transaction->journal : nullptr;
    e3_fs_info* fs = j && j->owner ? e3_sb(j->owner) : nullptr;
    const char* text = e3_error_text(fs, err, buf);
    log_printf(KERN_ERR "ext3: %s: aborting transaction: %s in %s\n", where, text ? text : "?", what);
    h->flags |= j1_handle_aborted;
}

int e3_commit_force(superblock_record* sb) {
    if (sb->flags & sb_read_only)
        return 0;
    return journal1_sync_commit(e3_sb(sb)->journal);
}

// This wrapper and the five after it share one pattern: where names the caller and the literal
// names the journal operation, and both end up in the log if the call fails. A failure also aborts
// the handle, so the caller has only to clean up and pass the error on.
int e3_jnl_undo_access(const char* where, journal1_handle* h, block_buffer* b) {
    return checked(where, "journal1_access_for_undo", h, journal1_access_for_undo(h, b));
}
int e3_jnl_write_access(const char* where, journal1_handle* h, block_buffer* b) {
    return checked(where, "journal1_access_for_write", h, journal1_access_for_write(h, b));
}
int e3_jnl_create_access(const char* where, journal1_handle* h, block_buffer* b) {
    return checked(where, "journal1_access_for_create", h, journal1_access_for_create(h, b));
}
int e3_jnl_dirty_metadata(const char* where, journal1_handle* h, block_buffer* b) {
    return checked(where, "journal1_meta_mark", h, journal1_meta_mark(h, b));
}
int e3_jnl_forget(const char* where, journal1_handle* h, block_buffer* b) {
    return checked(where, "journal1_buffer_drop", h, journal1_buffer_drop(h, b));
}
int e3_jnl_revoke(const char* where, journal1_handle* h, u32 block, block_buffer* b) {
    return checked(where, "journal1_revoke", h, journal1_revoke(h, block, b));
}

// Writes the superblock buffer directly and waits for the result, outside any handle. It logs
// through e2_log_message and not through e3_fs_error, which would come back here by way of
// e3_error_policy.
int e3_superblock_commit(e3_fs_info* fs) {
    block_buffer* b = fs->e2.sb_buffer;
    if (!b)
        return 0;
    // A failed earlier write leaves the buffer flagged although its memory still holds the current
    // superblock. The flags are reset so that this write starts afresh and its own outcome can be
    // told apart.
    if (bb_test(b, bb_write_failed)) {
        e2_log_message(&fs->e2, KERN_ERR, "previous I/O error to superblock detected");
        bb_clear(b, bb_write_failed);
        bb_set(b, bb_up_to_date);
    }
    // The totals are gathered before sb_lock is taken, which keeps the time under the spinlock
    // down to a few stores.
    u32 free_blocks = e2_free_blocks_total(&fs->e2);
    u32 free_inodes = e2_free_inodes_total(&fs->e2);
    {
        spinlock_guard guard(&fs->e2.sb_lock);
        e4_disk_superblock* d = fs->e2.disk;
        if (!e3_read_only(fs))
            d->write_time = u32(wall_seconds());
        d->free_blocks_lo = free_blocks;
        d->free_inodes = free_inodes;
    }
    buffer_mark_dirty(b);
    int err = buffer_sync_dirty(b);
    // The write can show its failure in the flag alone, so a zero result is turned into -eio here.
    if (bb_test(b, bb_write_failed)) {
        e2_log_message(&fs->e2, KERN_ERR, "I/O error while writing superblock");
        bb_clear(b, bb_write_failed);
        bb_set(b, bb_up_to_date);
        if (!err)
            err = -eio;
    }
    e2_sb_dirty_set(&fs->e2, false);
    return err;
}

// Carries the mount options over to the journal. A commit interval of 0 means none was given and
// leaves the journal's own period. Both flags are set or cleared explicitly, so applying changed
// options also removes what was on before.
void e3_journal_params_set(e3_fs_info* fs, journal1_journal* j) {
    if (!j)
        return;
    if (fs->commit_interval)
        j->commit_period = fs->commit_interval;
    rwlock_write_guard guard(&j->state_lock);
    if (fs->options & e3_opt_barrier)
        j->flags |= j1_flag_barrier;
    else
        j->flags &= ~j1_flag_barrier;
    if (fs->options & e3_opt_journal_async)
        j->flags |= j1_flag_async_commit_opt;
    else
        j->flags &= ~j1_flag_async_commit_opt;
}

// Moves an error kept in the journal over to the superblock's state.
void e3_journal_error_clear(e3_fs_info* fs) {
    int err = journal1_error_read(fs->journal);
    if (!err)
        return;
    char buf[24];
    const char* text = e3_error_text(fs, err, buf);
    e3_fs_warning(fs, "e3_journal_error_clear", "Filesystem error recorded from previous mount: %s", text ? text : "?");
    e3_fs_warning(fs, "e3_journal_error_clear", "Marking fs in need of filesystem check.");
    set_errors_state(fs);
    // The superblock is written before the journal forgets the error. A crash between the two
    // finds the error still in the journal and reports it again; the other order could lose it.
    e3_superblock_commit(fs);
    journal1_error_reset(fs->journal);
}

// Drops the needs-recovery mark from a read-only mount once the journal is empty. Updates are
// locked out throughout, so no new handle can put something into the journal between the flush and
// the superblock write.
void e3_recovery_done(e3_fs_info* fs) {
    journal1_journal* j = fs->journal;
    if (!j)
        return;
    journal1_updates_lock(j);
    int err = journal1_flush(j);
    // The mark must outlast a failed flush, since the journal then still holds changes to replay.
    // A writable mount keeps it too, because it goes on using the journal.
    if (err >= 0 && e3_read_only(fs) && (fs->e2.disk->incompat_features & ext_incompat_recover)) {
        fs->e2.disk->incompat_features &= ~ext_incompat_recover;
        e3_superblock_commit(fs);
    }
    journal1_updates_unlock(j);
}

}  // namespace kern
