#pragma once
// What the log engine's files share: log block addressing and I/O, the revoke tables, the
// checkpoint ring and the tail.
#include "base/journal/journal1.h"
#include "base/block/block_layer.h"
#include "base/journal/log_format.h"

namespace kern {

constexpr u32 j1_min_log_reserved = 32;   // control blocks a commit may need beyond its credits
constexpr u32 j1_default_commit_ticks = 500;
constexpr u32 j1_min_log_blocks = 1024;   // the least log a journal is made in or loaded from

inline u64 j1_device_block(const journal1_journal* j, u32 log_block) {
    return j->block_map ? j->block_map[log_block] : j->map_base + log_block;
}
inline u32 j1_log_next(const journal1_journal* j, u32 b) { return b + 1 >= j->last ? j->first : b + 1; }
inline u8* j1_sb(const journal1_journal* j) { return static_cast<u8*>(j->super_data); }
// The log superblock's incompatible features (0 for version 1): they decide the forms written.
inline u32 j1_incompat(const journal1_journal* j) {
    return j->format_version >= 2 ? be32_load(j1_sb(j) + log_sb_incompat) : 0;
}
inline bool j1_wide(const journal1_journal* j) { return j1_incompat(j) & log_incompat_64bit; }

// One block the commit logs behind the current descriptor. It goes to the log straight from
// where it lies (the home buffer's page, or its frozen copy): blocks that follow each other in
// the log share one request, held by the first of them; a block whose first word needs
// escaping goes through its log block's buffer instead.
struct j1_log_entry {
    journal1_buffer_tracker* tracker;  // on the shadow list until the write is done
    block_buffer* home;                // referenced
    block_buffer* log;                 // the buffer path (referenced), or null
    const void* source;                // the direct path: what goes to the log
    u64 device_block;
    block_request* request;            // the direct path's request, when this block opens it
    block_sync_wait wait;
};

// The list lock held, takes a buffer's state lock too (state locks come first: a busy one is
// waited for with the list lock let go and then taken again).
void j1_state_lock_under_list_lock(journal1_journal* j, block_buffer* b);

// Log I/O.
int j1_read_log_block(journal1_journal* j, u32 log_block, void* out);
block_buffer* j1_log_buffer(journal1_journal* j, u32 log_block);  // referenced, not locked
// Writes a locked, referenced buffer and waits: 0 or -5. The reference stays the caller's.
int j1_write_wait(block_buffer* b, u32 mode);
// Takes the next log block at the head (making room by checkpointing when the log is full).
u32 j1_log_take_block(journal1_journal* j);

// Revoke tables.
int j1_revoke_tables_create(journal1_journal* j);
void j1_revoke_tables_destroy(journal1_journal* j);
void j1_revoke_switch(journal1_journal* j);          // state_lock held: the running table becomes the committing one
u32 j1_revoke_count(journal1_journal* j, int which);  // 0 running, 1 committing
int j1_revoke_write(journal1_journal* j, journal1_transaction* t);  // the committing table's records

// Checkpoints and the tail.
void j1_checkpoint_insert(journal1_buffer_tracker* t, journal1_transaction* tr);  // list_lock held
void j1_checkpoint_ring_add(journal1_journal* j, journal1_transaction* tr);       // list_lock held
int j1_checkpoint_oldest(journal1_journal* j);   // 0 or an error; may commit
int j1_cleanup_tail(journal1_journal* j);        // moves the superblock's tail past what is home
void j1_transaction_free(journal1_transaction* tr);
void j1_checkpoint_drop_all(journal1_journal* j);  // the journal's end: lists emptied, nothing written
int j1_features_set(journal1_journal* j, u32 incompat);  // 1 when the superblock has them

void journal1_log(const journal1_journal* j, const char* level, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Commit.
void j1_commit_wake(journal1_journal* j);

}  // namespace kern
