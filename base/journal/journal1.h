#pragma once
// The first-generation journal's log engine as ext3 sees it: opening a log (in a mapped inode
// or on a journal device), loading and replaying it, commits and their waits, the log space and
// its checkpoints, revoke records, per-buffer trackers and abort. The on-disk format is in
// base/journal/log_format.h, recovery over any log in base/journal/log_recovery.h.
#include "extfs/journal/journal1_records.h"

namespace kern {

struct inode_record;

// Journal of `length` blocks on `journal_device` starting at device block `first` (its first
// block holds the log superblock). Null on failure; the caller sets `owner`.
journal1_journal* journal1_open_external(block_device_record* journal_device, block_device_record* fs_device,
                                         u64 first, u32 length, u32 block_size);
// Journal whose log block i lives at device block map(context, i) of `device` (a journal
// inode's blocks, looked up once here). The map gives 0 for a hole, which fails the open (null).
using journal1_block_map_fn = u64 (*)(void* context, u32 log_block);
journal1_journal* journal1_open_mapped(block_device_record* device, u32 length, u32 block_size,
                                       journal1_block_map_fn map, void* context);

// The blocks that hold a mapped log's map (a journal inode's indirect blocks): the replay skips
// tags naming them as it skips the log's own. 0, or -22 when one repeats or is a log block
// (the log would overwrite its own map), -12.
int journal1_map_blocks_set(journal1_journal* j, const u64* blocks, u32 count);

int journal1_features_available(journal1_journal* j, u32 compat, u32 ro_compat, u32 incompat);
// Sets (or clears) feature bits in a version 2 log superblock and writes it: nonzero on
// success. Present: nonzero when all the bits are set.
int journal1_features_change(journal1_journal* j, u32 compat, u32 ro_compat, u32 incompat, bool set);
int journal1_features_present(journal1_journal* j, u32 compat, u32 ro_compat, u32 incompat);
int journal1_format_update(journal1_journal* j);
int journal1_log_erase(journal1_journal* j, int write);
int journal1_replay_and_load(journal1_journal* j);
// What a replay would write home, without writing: fn(context, home block, contents) for each
// block in replay order (a later copy of a block comes after an earlier one); a nonzero return
// stops the walk with it. 0 (also for a log that replays nothing) or the error the replay
// would meet. The walk skips what the replay skips (j->home_limit, the log's own blocks).
using journal1_preview_fn = int (*)(void* context, u64 block, const void* data);
int journal1_replay_preview(journal1_journal* j, journal1_preview_fn fn, void* context);
int journal1_create_in_inode(journal1_journal* j);
int journal1_error_read(journal1_journal* j);
void journal1_error_reset(journal1_journal* j);
void journal1_abort(journal1_journal* j, int error);
int journal1_destroy(journal1_journal* j);

int journal1_start_commit(journal1_journal* j, u32 tid);
int journal1_start_commit_locked(journal1_journal* j, u32 tid);  // state_lock held
int journal1_commit_kick(journal1_journal* j, u32* tid);
int journal1_wait_commit(journal1_journal* j, u32 tid);
int journal1_commit_sends_flush(journal1_journal* j, u32 tid);
int journal1_commit_nested_force(journal1_journal* j);
int journal1_flush(journal1_journal* j);
u32 journal1_log_free_blocks(journal1_journal* j);
void journal1_log_wait_space(journal1_journal* j);  // state_lock held on entry and on return

journal1_buffer_tracker* journal1_tracker_attach(block_buffer* b);
// The same with the buffer's state lock held on return (one lock section less for the caller).
journal1_buffer_tracker* journal1_tracker_attach_locked(block_buffer* b);
journal1_buffer_tracker* journal1_tracker_get(block_buffer* b);
void journal1_tracker_put(journal1_buffer_tracker* t);
// State lock held: drops a reference; true when the tracker went (the caller then releases
// the buffer reference it held).
bool journal1_tracker_put_locked(journal1_buffer_tracker* t);

int journal1_revoke(journal1_handle* h, u64 block, block_buffer* b);
int journal1_cancel_revoke(journal1_handle* h, journal1_buffer_tracker* t);
int journal1_checkpoint_remove(journal1_buffer_tracker* t);  // list_lock held; 1 when its transaction went
u32 journal1_page_block_count(inode_record* inode);
void cold_journal1_free_buffer_copy(void* copy, u32 block_size);
void* journal1_buffer_copy_alloc(u32 block_size);  // flags 0x50; null when none

// Per-inode ordered data: a track is filed in the handle's transaction (0, -30 when aborted);
// the commit writes each filed inode's dirty pages before its commit block.
void journal1_inode_track_init(journal1_inode_track* t, inode_record* inode);
int journal1_inode_file(journal1_handle* h, journal1_inode_track* t);
void journal1_inode_track_release(journal1_journal* j, journal1_inode_track* t);
int journal1_ordered_truncate(journal1_journal* j, journal1_inode_track* t, s64 new_size);
int j1_ordered_inodes_write(journal1_journal* j, journal1_transaction* tr);  // 0 or the first error
void j1_ordered_inodes_done(journal1_journal* j, journal1_transaction* tr);  // hands tracks on

// Starts the commit thread (name from the device); without one commits run in their waiter.
int journal1_commit_thread_start(journal1_journal* j);
// One whole commit of the running transaction, in the caller's context (the commit thread's
// body): 0 or the first error.
int journal1_commit_run(journal1_journal* j);
// Writes the log superblock: the tail and its sequence (or empty), the error.
int journal1_superblock_update(journal1_journal* j, int wait);

}  // namespace kern
