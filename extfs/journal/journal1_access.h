#pragma once
// Buffer access inside a handle and the transactions' buffer lists: write, undo and create
// access, dirtying metadata and ordered data, forgetting, page invalidation and release, the
// start of a commit and its ordered-data write-out.
#include "extfs/journal/journal1_records.h"
#include "memory/objects/sized_alloc.h"

namespace kern {

struct page_record;

int journal1_access_for_write(journal1_handle* h, block_buffer* b);   // 0, -30, -12
int journal1_access_for_undo(journal1_handle* h, block_buffer* b);    // 0, -30, -12
int journal1_access_for_create(journal1_handle* h, block_buffer* b);  // locked buffer: 0, -30
void journal1_access_cancel(journal1_handle* h, block_buffer* b);
int journal1_meta_mark(journal1_handle* h, block_buffer* b);    // 0
int journal1_data_mark(journal1_handle* h, block_buffer* b);    // 0, -5
int journal1_buffer_drop(journal1_handle* h, block_buffer* b);  // 0, -5; takes the caller's reference
// Whether the handle's transaction holds write access to `b` as metadata (filed with it, or
// passing to it when the commit lets go).
bool journal1_buffer_held(journal1_handle* h, block_buffer* b);
void journal1_page_invalidate(journal1_journal* j, page_record* page, u32 offset);
int journal1_page_buffers_free(journal1_journal* j, page_record* page, allocation_flags flags);

// Filing. The _locked / core forms want the buffer state lock and list_lock held.
void journal1_list_attach(journal1_buffer_tracker* t, journal1_transaction* tr, u32 kind);
void journal1_list_attach_locked(journal1_buffer_tracker* t, journal1_transaction* tr, u32 kind);
void journal1_list_unlink(journal1_buffer_tracker* t);
// The core forms drop the list's tracker reference: true when the tracker went, and the caller
// then releases the buffer reference it held (after unlocking).
bool journal1_list_detach_core(journal1_buffer_tracker* t);
void journal1_list_detach(journal1_journal* j, journal1_buffer_tracker* t);
bool journal1_list_move_core(journal1_buffer_tracker* t);
void journal1_list_move(journal1_journal* j, journal1_buffer_tracker* t);
// Onto `tr`'s forget list while a checkpoint still wants it (0), else detached (1).
int journal1_buffer_dispose(journal1_buffer_tracker* t, journal1_transaction* tr);

// The first steps of a commit: lock the running transaction and wait for its handles.
void journal1_commit_start(journal1_journal* j);
int journal1_data_buffers_submit(journal1_journal* j, journal1_transaction* tr);  // 0, -5
void journal1_data_buffer_release(block_buffer* b);
void journal1_buffer_io_done(block_buffer* b, int ok);
void journal1_dirty_buffer_warn(const char* function, block_buffer* b);

}  // namespace kern
