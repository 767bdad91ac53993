#pragma once
// ext4's contract with the journal. There is one log engine (base/journal/): ext3 reaches it
// through its own names, ext4 through these. The records are the engine's, so a handle,
// transaction or journal here is the same object ext3's code sees; what ext4 adds is the
// second-generation log forms (wide block numbers, reading checksummed logs), per-inode
// ordered data, commit callbacks and the error and feature calls.
//
//   task ──journal-handle word──> handle ──> transaction ──> buffers, tracked inodes, callbacks
//   inode ──e4 record──> journal2_inode_track ──> the transaction its data must precede
#include "base/journal/journal1.h"
#include "base/lib/list.h"
#include "extfs/journal/journal1_access.h"
#include "extfs/journal/journal1_handle.h"
#include "extfs/journal/journal1_records.h"

namespace kern {

struct inode_record;
struct page_record;
struct superblock_record;

using journal2_journal = journal1_journal;
using journal2_transaction = journal1_transaction;
using journal2_handle = journal1_handle;

// Journal flag bits callers test (set under the journal's state lock).
constexpr u32 journal2_flag_aborted = j1_flag_aborted;
constexpr u32 journal2_flag_barrier = j1_flag_barrier;
constexpr u32 journal2_flag_abort_on_data_error = j1_flag_async_commit_opt;

// Log superblock feature bits (compatible, read-only, incompatible words).
constexpr u32 journal2_compat_checksum = 0x1;
constexpr u32 journal2_incompat_revoke = 0x1;
constexpr u32 journal2_incompat_64bit = 0x2;
constexpr u32 journal2_incompat_async_commit = 0x4;
constexpr u32 journal2_incompat_csum_v2 = 0x8;
constexpr u32 journal2_incompat_csum_v3 = 0x10;

// A task's handle word below this is a no-journal nesting count, never a handle.
constexpr uptr journal2_handle_floor = 4096;
inline bool journal2_is_handle(const void* h) { return reinterpret_cast<uptr>(h) >= journal2_handle_floor; }

// One entry of a transaction's callback list: run once the transaction is on disk (or the
// journal aborted), outside every journal lock.
struct e4_journal_callback_entry {
    list_node link;
    void (*func)(superblock_record* sb, e4_journal_callback_entry* entry, int aborted);
};

// Per-inode ordered data (the engine's record): the inode's dirty pages are written before the
// commit of the transaction it was filed in.
using journal2_inode_track = journal1_inode_track;

// Opening and the journal's life. The journal inode's blocks are reached through `map`
// (log block -> device block, 0 for a hole); an external log lives on `journal_device` from
// block `first` (its superblock) for `length` blocks and logs home blocks of `fs_device`.
using journal2_block_map_fn = journal1_block_map_fn;
journal2_journal* journal2_open_inode(inode_record* journal_inode, journal2_block_map_fn map, void* context);
journal2_journal* journal2_open_device(block_device_record* journal_device, block_device_record* fs_device,
                                       u64 first, u32 length, u32 block_size);
int journal2_load(journal2_journal* j);                // replays the log: 0, -5, -22, -12
int journal2_wipe(journal2_journal* j, int write);     // discards the log (write: allowed to write)
int journal2_destroy(journal2_journal* j);             // 0 or -5 when it had aborted

// Log superblock features: nonzero on success / when all are set.
int journal2_set_features(journal2_journal* j, u32 compat, u32 ro_compat, u32 incompat);
int journal2_clear_features(journal2_journal* j, u32 compat, u32 ro_compat, u32 incompat);
int journal2_has_features(journal2_journal* j, u32 compat, u32 ro_compat, u32 incompat);

// The error field of the log superblock.
int journal2_error_code(journal2_journal* j);
void journal2_clear_error(journal2_journal* j);
void journal2_store_error(journal2_journal* j);  // writes the journal's error into the log superblock
void journal2_abort(journal2_journal* j, int error);

// Handles.
journal2_handle* journal2_start(journal2_journal* j, s32 credits);  // handle or error pointer
int journal2_stop(journal2_handle* h);
int journal2_extend(journal2_handle* h, s32 credits);   // 0 extended, > 0 restart needed, < 0 error
int journal2_restart(journal2_handle* h, s32 credits);  // 0 or error
journal2_handle* journal2_current_handle();             // the task's real handle, or null

// Buffers inside a handle.
int journal2_get_write_access(journal2_handle* h, block_buffer* b);
int journal2_get_create_access(journal2_handle* h, block_buffer* b);
int journal2_get_undo_access(journal2_handle* h, block_buffer* b);
int journal2_dirty_metadata(journal2_handle* h, block_buffer* b);
void journal2_release_buffer(journal2_handle* h, block_buffer* b);
int journal2_forget(journal2_handle* h, block_buffer* b);  // takes the caller's reference
int journal2_revoke(journal2_handle* h, u64 block, block_buffer* b);
// Whether the handle's transaction holds write access to `b` as metadata.
bool journal2_buffer_held(journal2_handle* h, block_buffer* b);

// Per-inode ordered data.
void journal2_inode_track_init(journal2_inode_track* track, inode_record* inode);
void journal2_inode_track_release(journal2_journal* j, journal2_inode_track* track);
int journal2_file_inode(journal2_handle* h, journal2_inode_track* track);
int journal2_begin_ordered_truncate(journal2_journal* j, journal2_inode_track* track, s64 new_size);

// Commits. Ids are transaction ids; the nonzero answers say a commit was started or forced.
int journal2_start_commit(journal2_journal* j, u32 tid);
int journal2_start_commit_get(journal2_journal* j, u32* tid);  // starts the running one, gives its id
int journal2_wait_commit(journal2_journal* j, u32 tid);
int journal2_force_commit(journal2_journal* j);
int journal2_force_commit_nested(journal2_journal* j);
int journal2_commit_sends_barrier(journal2_journal* j, u32 tid);
void journal2_lock_updates(journal2_journal* j);
void journal2_unlock_updates(journal2_journal* j);
int journal2_flush(journal2_journal* j);

// Called after every commit with the committed transaction (its callback list still full).
using journal2_commit_callback_fn = void (*)(journal2_journal* j, journal2_transaction* t);
void journal2_commit_callback_set(journal2_journal* j, journal2_commit_callback_fn fn);
// Adds an entry to the handle's transaction's callback list.
void journal2_callback_add(journal2_handle* h, e4_journal_callback_entry* entry,
                           void (*func)(superblock_record*, e4_journal_callback_entry*, int));
// The file system's commit callback: runs and unlinks each entry of the transaction's list.
void e4_commit_callback(journal2_journal* j, journal2_transaction* t);

// Batch-time bounds and commit interval (ticks; microseconds for the batch times).
void journal2_params_set(journal2_journal* j, u32 commit_ticks, u32 min_batch_us, u32 max_batch_us);
// The log superblock's user count (big-endian at 0x40): an external log serves one volume.
u32 journal2_users(journal2_journal* j);

// The volume's state word (0x1 clean, 0x2 errors) after the last replay: a checksummed log
// that failed its checks leaves the volume unclean (copies left out) or with errors (the log
// ended early at a corrupt commit block), as the checker leaves it.
u16 journal2_recovery_state(const journal2_journal* j, u16 state);

// A replayed log may have rewritten the volume superblock: a volume with metadata checksums
// wants its crc32c (at 0x3FC of the 1024-byte superblock) right before anything reads it.
u32 journal2_volume_csum(const void* superblock);
void journal2_volume_csum_set(void* superblock);

// Page cache.
int journal2_try_free_page_buffers(journal2_journal* j, page_record* page, allocation_flags flags);
void journal2_invalidate_page(journal2_journal* j, page_record* page, u32 offset);
u32 journal2_blocks_per_page(inode_record* inode);

// The same operations under the names the inode and directory code use.
inline int journal2_commit_nested_force(journal2_journal* j) { return journal2_force_commit_nested(j); }
inline int journal2_trans_data_barrier(journal2_journal* j, u32 tid) { return journal2_commit_sends_barrier(j, tid); }
inline void journal2_updates_block(journal2_journal* j) { journal2_lock_updates(j); }
inline void journal2_updates_unblock(journal2_journal* j) { journal2_unlock_updates(j); }
inline int journal2_inode_attach_to_transaction(journal2_handle* h, journal2_inode_track* t) {
    return journal2_file_inode(h, t);
}
inline int journal2_ordered_truncate_prepare(journal2_journal* j, journal2_inode_track* t, s64 size) {
    return journal2_begin_ordered_truncate(j, t, size);
}
inline u32 journal2_page_block_count(inode_record* inode) { return journal2_blocks_per_page(inode); }
inline void journal2_page_invalidate(journal2_journal* j, page_record* page, u32 offset) {
    journal2_invalidate_page(j, page, offset);
}
inline int journal2_page_buffers_release(journal2_journal* j, page_record* page, allocation_flags flags) {
    return journal2_try_free_page_buffers(j, page, flags);
}

}  // namespace kern
