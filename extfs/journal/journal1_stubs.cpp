// Placeholder bodies while the journal is being built: every operation refuses (-38) or does
// nothing, so callers link.
#include "base/journal/journal1.h"
#include "extfs/journal/journal1_access.h"
#include "extfs/journal/journal1_handle.h"

namespace kern {

// Gives the journal's interface fixed answers without touching a log, a list or a lock. Opening a
// journal yields null and opening a handle yields an error pointer, so a caller that checks either
// stops there. Calls that come later in the sequence, such as marking, cancelling and unlocking,
// mostly report 0 or do nothing. No state is kept between calls, so a result here says nothing
// about an earlier one.
journal1_journal* journal1_open_external(block_device_record*, block_device_record*, u64, u32, u32) { return nullptr; }
journal1_journal* journal1_open_mapped(block_device_record*, u32, u32, journal1_block_map_fn, void*) { return nullptr; }
int journal1_features_available(journal1_journal*, u32, u32, u32) { return 0; }
int journal1_format_update(journal1_journal*) { return -38; }
int journal1_log_erase(journal1_journal*, int) { return -38; }
int journal1_replay_and_load(journal1_journal*) { return -38; }
int journal1_create_in_inode(journal1_journal*) { return -38; }
// Reads the real field, and takes a null journal as having no error.
int journal1_error_read(journal1_journal* j) { return j ? j->error : 0; }
void journal1_error_reset(journal1_journal*) {}
void journal1_abort(journal1_journal*, int) {}
int journal1_destroy(journal1_journal*) { return 0; }
// Zero here starts nothing; the wait for a commit below fails with -38 instead of blocking.
int journal1_start_commit(journal1_journal*, u32) { return 0; }
int journal1_start_commit_locked(journal1_journal*, u32) { return 0; }
int journal1_commit_kick(journal1_journal*, u32*) { return 0; }
int journal1_wait_commit(journal1_journal*, u32) { return -38; }
int journal1_commit_sends_flush(journal1_journal*, u32) { return 0; }
int journal1_commit_nested_force(journal1_journal*) { return 0; }
int journal1_flush(journal1_journal*) { return -38; }
u32 journal1_log_free_blocks(journal1_journal*) { return 0; }
// Returns at once while the free count above stays 0, so coming back from it does not mean there
// is room.
void journal1_log_wait_space(journal1_journal*) {}
// Null must be checked before use: a tracker's fields are read directly by the list code.
journal1_buffer_tracker* journal1_tracker_attach(block_buffer*) { return nullptr; }
// Null is also the answer for an untracked buffer, so the page release loop skips its tracker work
// on it.
journal1_buffer_tracker* journal1_tracker_get(block_buffer*) { return nullptr; }
void journal1_tracker_put(journal1_buffer_tracker*) {}
int journal1_revoke(journal1_handle*, u64, block_buffer*) { return -38; }
int journal1_cancel_revoke(journal1_handle*, journal1_buffer_tracker*) { return 0; }
int journal1_checkpoint_remove(journal1_buffer_tracker*) { return 0; }
// One rather than zero, so that a product with this count does not vanish and a division by it
// stays defined.
u32 journal1_page_block_count(inode_record*) { return 1; }
void cold_journal1_free_buffer_copy(void*, u32) {}
// Null reads as a failed allocation, and since no copy is handed out, the free above has nothing
// to release.
void* journal1_buffer_copy_alloc(u32) { return nullptr; }
int journal1_commit_thread_start(journal1_journal*) { return -38; }
int journal1_commit_run(journal1_journal*) { return -38; }
int journal1_superblock_update(journal1_journal*, int) { return -38; }

void journal1_state_lock(block_buffer*) {}
// Reports success so that a caller retrying until it gets the lock does not spin;
// bb_journal_state_lock itself stays unset and nobody is kept out.
bool journal1_state_trylock(block_buffer*) { return true; }
void journal1_state_unlock(block_buffer*) {}
journal1_handle* journal1_current_handle() { return nullptr; }
void journal1_current_handle_set(journal1_handle*) {}

// The three access calls refuse, while the marks further down return 0: a caller has to check the
// access result, because the mark will not repeat the refusal.
int journal1_access_for_write(journal1_handle*, block_buffer*) { return -38; }
int journal1_access_for_undo(journal1_handle*, block_buffer*) { return -38; }
int journal1_access_for_create(journal1_handle*, block_buffer*) { return -38; }
void journal1_access_cancel(journal1_handle*, block_buffer*) {}
int journal1_meta_mark(journal1_handle*, block_buffer*) { return 0; }
int journal1_data_mark(journal1_handle*, block_buffer*) { return 0; }
int journal1_buffer_drop(journal1_handle*, block_buffer*) { return 0; }
void journal1_page_invalidate(journal1_journal*, page_record*, u32) {}
int journal1_page_buffers_free(journal1_journal*, page_record*, allocation_flags) { return 0; }
void journal1_list_attach(journal1_buffer_tracker*, journal1_transaction*, u32) {}
void journal1_list_attach_locked(journal1_buffer_tracker*, journal1_transaction*, u32) {}
void journal1_list_unlink(journal1_buffer_tracker*) {}
void journal1_list_detach_core(journal1_buffer_tracker*) {}
void journal1_list_detach(journal1_journal*, journal1_buffer_tracker*) {}
void journal1_list_move_core(journal1_buffer_tracker*) {}
void journal1_list_move(journal1_journal*, journal1_buffer_tracker*) {}
int journal1_buffer_dispose(journal1_journal*, journal1_buffer_tracker*) { return 1; }
void journal1_commit_start(journal1_journal*) {}
int journal1_data_buffers_submit(journal1_journal*, journal1_transaction*) { return 0; }
void journal1_data_buffer_release(block_buffer*) {}
void journal1_buffer_io_done(block_buffer*, int) {}
void journal1_dirty_buffer_warn(const char*, block_buffer*) {}

// An error pointer is not null, so callers must test it with is_err before they use the handle.
journal1_handle* journal1_handle_open(journal1_journal*, s32) { return err_ptr<journal1_handle>(-30); }
int journal1_handle_begin(journal1_journal*, journal1_handle*, s32) { return -30; }
int journal1_handle_close(journal1_handle*) { return -5; }
// 1 is the "not possible" answer, distinct from a negative error: the handle keeps the credits it
// has.
int journal1_credits_add(journal1_handle*, s32) { return 1; }
int journal1_handle_renew(journal1_handle*, s32) { return -30; }
int journal1_sync_commit(journal1_journal*) { return -30; }
void journal1_updates_lock(journal1_journal*) {}
void journal1_updates_unlock(journal1_journal*) {}

}  // namespace kern
