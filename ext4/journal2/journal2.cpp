// ext4's names for the log engine: opening, loading, features, the error field, handles,
// buffers and commits. Everything here hands over to base/journal/ and extfs/journal/.
#include "ext4/journal2/journal2.h"

#include "base/assertion.h"
#include "base/journal/log_format.h"
#include "base/lib/crc.h"
#include "base/sched_api.h"
#include "vfs/block/block_buffer.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"

namespace kern {

// A trailing partial block is not counted: 5000 bytes with 1024-byte blocks give a log of 4
// blocks. Null means a missing argument, an unusable size or a failed open; the caller gets no
// reason.
journal2_journal* journal2_open_inode(inode_record* inode, journal2_block_map_fn map, void* context) {
    if (!inode || !map)
        return nullptr;
    // The inode's own block size wins; zero there means it has none and the superblock's applies.
    u32 bits = inode->block_bits ? inode->block_bits : inode->sb->block_bits;
    s64 size = inode_size_read(inode);
    // The sign is tested before the cast, since a negative size would turn into a huge unsigned
    // one. The block count must fit in 32 bits because the open call below takes it as u32; with
    // 4096-byte blocks that limits the file to just under 16 TiB.
    if (size <= 0 || (u64(size) >> bits) > 0xffffffffull)
        return nullptr;
    journal2_journal* j = journal1_open_mapped(inode->sb->block_device, u32(u64(size) >> bits), 1u << bits, map, context);
    if (j) {
        // The owner set here is the superblock that e4_commit_callback later hands to each
        // callback entry.
        j->inode_number = s32(inode->number);
        j->owner = inode->sb;
    }
    return j;
}

journal2_journal* journal2_open_device(block_device_record* journal_device, block_device_record* fs_device, u64 first,
                                       u32 length, u32 block_size) {
    journal2_journal* j = journal1_open_external(journal_device, fs_device, first, length, block_size);
    if (!j)
        return nullptr;
    // A log device shared by several volumes would need each to replay only its own blocks:
    // one user only.
    if (!bb_test(j->super_buffer, bb_up_to_date)) {
        // The read's result can be dropped because the up-to-date bit is tested again right after
        // and decides.
        buffer_lock(j->super_buffer);
        (void)buffer_read_submit_wait(j->super_buffer);
    }
    // The order of the two tests matters: the user count is taken from the superblock's bytes,
    // which mean nothing until the buffer is up to date.
    if (!bb_test(j->super_buffer, bb_up_to_date) || journal2_users(j) != 1) {
        // The journal is already open at this point, so it has to be destroyed here; the caller
        // gets only null and has nothing left to close.
        journal1_destroy(j);
        return nullptr;
    }
    return j;
}

int journal2_load(journal2_journal* j) { return journal1_replay_and_load(j); }
int journal2_wipe(journal2_journal* j, int write) { return journal1_log_erase(j, write); }
int journal2_destroy(journal2_journal* j) { return journal1_destroy(j); }

// Setting and clearing share one engine call; the final argument picks the direction, true here
// and false in journal2_clear_features.
int journal2_set_features(journal2_journal* j, u32 compat, u32 ro_compat, u32 incompat) {
    return journal1_features_change(j, compat, ro_compat, incompat, true);
}
int journal2_clear_features(journal2_journal* j, u32 compat, u32 ro_compat, u32 incompat) {
    return journal1_features_change(j, compat, ro_compat, incompat, false);
}
int journal2_has_features(journal2_journal* j, u32 compat, u32 ro_compat, u32 incompat) {
    return journal1_features_present(j, compat, ro_compat, incompat);
}

int journal2_error_code(journal2_journal* j) { return journal1_error_read(j); }
void journal2_clear_error(journal2_journal* j) { journal1_error_reset(j); }
void journal2_store_error(journal2_journal* j) { (void)journal1_superblock_update(j, 1); }
void journal2_abort(journal2_journal* j, int error) { journal1_abort(j, error); }

// Refusal comes back as an error pointer, so callers must test with is_err, not against null. A
// null journal or a log of format below 2 skips the feature test and goes straight to the engine.
journal2_handle* journal2_start(journal2_journal* j, s32 credits) {
    // This engine writes no checksums: a checksummed log is replayed, never added to.
    if (j && j->format_version >= 2 &&
        (be32_load(static_cast<const u8*>(j->super_data) + log_sb_incompat) & log_incompat_csum))
        return err_ptr<journal2_handle>(-30);
    return journal1_handle_open(j, credits);
}
int journal2_stop(journal2_handle* h) { return journal1_handle_close(h); }
int journal2_extend(journal2_handle* h, s32 credits) { return journal1_credits_add(h, credits); }
int journal2_restart(journal2_handle* h, s32 credits) { return journal1_handle_renew(h, credits); }
journal2_handle* journal2_current_handle() { return journal1_current_handle(); }

int journal2_get_write_access(journal2_handle* h, block_buffer* b) { return journal1_access_for_write(h, b); }
int journal2_get_create_access(journal2_handle* h, block_buffer* b) { return journal1_access_for_create(h, b); }
int journal2_get_undo_access(journal2_handle* h, block_buffer* b) { return journal1_access_for_undo(h, b); }
int journal2_dirty_metadata(journal2_handle* h, block_buffer* b) { return journal1_meta_mark(h, b); }
void journal2_release_buffer(journal2_handle* h, block_buffer* b) { journal1_access_cancel(h, b); }
int journal2_forget(journal2_handle* h, block_buffer* b) { return journal1_buffer_drop(h, b); }
int journal2_revoke(journal2_handle* h, u64 block, block_buffer* b) { return journal1_revoke(h, block, b); }
bool journal2_buffer_held(journal2_handle* h, block_buffer* b) { return journal1_buffer_held(h, b); }

int journal2_start_commit(journal2_journal* j, u32 tid) { return journal1_start_commit(j, tid); }
int journal2_start_commit_get(journal2_journal* j, u32* tid) { return journal1_commit_kick(j, tid); }
int journal2_wait_commit(journal2_journal* j, u32 tid) { return journal1_wait_commit(j, tid); }
int journal2_force_commit(journal2_journal* j) {
    // Inside a handle the running transaction cannot finish before that handle stops: only
    // what already commits is waited for.
    if (journal1_current_handle()) {
        (void)journal1_commit_nested_force(j);
        // The nested call's nonzero answer says a commit was forced, not that one failed, so the
        // result is taken from the abort flag instead. A 0 here does not mean the caller's own
        // open handle has reached the disk.
        return (j->flags & j1_flag_aborted) ? -5 : 0;
    }
    return journal1_sync_commit(j);
}
int journal2_force_commit_nested(journal2_journal* j) { return journal1_commit_nested_force(j); }
int journal2_commit_sends_barrier(journal2_journal* j, u32 tid) { return journal1_commit_sends_flush(j, tid); }
void journal2_lock_updates(journal2_journal* j) { journal1_updates_lock(j); }
void journal2_unlock_updates(journal2_journal* j) { journal1_updates_unlock(j); }
int journal2_flush(journal2_journal* j) { return journal1_flush(j); }

// There is one slot per journal, so a later call replaces the earlier function.
void journal2_commit_callback_set(journal2_journal* j, journal2_commit_callback_fn fn) { j->commit_callback = fn; }

// The entry is linked, not copied: it must stay valid until its function is called. Adding at the
// tail while e4_commit_callback takes from the head runs entries in the order they were added.
void journal2_callback_add(journal2_handle* h, e4_journal_callback_entry* entry,
                           void (*func)(superblock_record*, e4_journal_callback_entry*, int)) {
    // The handle test comes first so that null or a small nesting count, such as 3, is never
    // dereferenced.
    KERN_ASSERT(journal2_is_handle(h) && h->transaction);
    entry->func = func;
    journal2_journal* j = h->transaction->journal;
    spinlock_guard guard(&j->list_lock);
    list_add_tail(&entry->link, &h->transaction->callbacks);
}

// Takes one entry per pass and drops the lock before calling it, so a callback may itself take
// list_lock. The abort state is read once, so every entry of a run sees the same value.
void e4_commit_callback(journal2_journal* j, journal2_transaction* t) {
    int aborted = (j->flags & journal2_flag_aborted) ? 1 : 0;
    for (;;) {
        e4_journal_callback_entry* e;
        {
            spinlock_guard guard(&j->list_lock);
            if (list_empty(&t->callbacks))
                return;
            e = list_first_entry(&t->callbacks, e4_journal_callback_entry, link);
            // Unlinked before the call, and not touched after it, so the callback is free to
            // release the entry.
            list_del_init(&e->link);
        }
        e->func(j->owner, e, aborted);
    }
}

// Zero ticks keep the current commit interval, whereas both batch times are always overwritten,
// zero included.
void journal2_params_set(journal2_journal* j, u32 commit_ticks, u32 min_batch_us, u32 max_batch_us) {
    rwlock_write_guard guard(&j->state_lock);
    if (commit_ticks)
        j->commit_period = commit_ticks;
    j->min_batch_us = min_batch_us;
    // Keeps the maximum from falling below the minimum: a minimum of 15000 with a maximum of 0
    // stores 15000 for both.
    j->max_batch_us = max_batch_us < min_batch_us ? min_batch_us : max_batch_us;
}

u32 journal2_users(journal2_journal* j) {
    return be32_load(static_cast<const u8*>(j->super_data) + log_sb_users_count);
}

// Only computes the new word; storing it is up to the caller. From a clean 0x1, left-out blocks
// give 0x0, a failed commit gives 0x3, and both together give 0x2.
u16 journal2_recovery_state(const journal2_journal* j, u16 state) {
    if (j->recovery_flags & (j1_recovery_bad_blocks | j1_recovery_not_replayed))
        state = u16(state & ~0x1u);
    if (j->recovery_flags & j1_recovery_failed_commit)
        state = u16(state | 0x2u);
    return state;
}

// The sum covers the 1020 bytes before the checksum field, so the stored value never feeds into
// itself.
u32 journal2_volume_csum(const void* superblock) { return crc32c(~0u, superblock, 0x3FC); }

// Must come after the last change to those bytes, or the stored sum is stale. Writing byte by byte
// gives the same layout on any CPU: 0x11223344 is stored as 44 33 22 11.
void journal2_volume_csum_set(void* superblock) {
    u32 c = journal2_volume_csum(superblock);
    u8* p = static_cast<u8*>(superblock) + 0x3FC;
    for (int i = 0; i < 4; ++i)
        p[i] = u8(c >> (8 * i));  // little-endian, like every volume field
}

int journal2_try_free_page_buffers(journal2_journal* j, page_record* page, allocation_flags flags) {
    return journal1_page_buffers_free(j, page, flags);
}
void journal2_invalidate_page(journal2_journal* j, page_record* page, u32 offset) {
    journal1_page_invalidate(j, page, offset);
}
u32 journal2_blocks_per_page(inode_record* inode) { return journal1_page_block_count(inode); }

}  // namespace kern
