#pragma once
// The first-generation journal's in-memory records: handles, transactions, the journal and the
// per-buffer trackers. The leading fields of each record are the ones the buffer and handle
// layers use; the log engine (base/journal/) keeps its own state after them.
//
//   task ──journal-handle word (tagged)──> handle ──> running transaction ──> lists 1..8 of trackers
//   buffer ──private──> tracker ──transaction / next_owner──> running or committing transaction
#include "base/lib/list.h"
#include "base/rwlock.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "irq_time/timers/wheel_timer.h"
#include "sched/waits/completion.h"
#include "sched/waits/mutex.h"
#include "sched/waits/wait.h"
#include "vfs/block/block_buffer.h"

namespace kern {

struct superblock_record;
struct task_record;
struct journal1_transaction;
struct journal1_journal;
struct journal1_buffer_tracker;
struct journal1_revoke_table;
struct j1_log_entry;

// Journal state bits of a block buffer (the ones the buffer layer leaves free).
constexpr block_buffer_bit bb_journal_tracked = block_buffer_bit(14);
constexpr block_buffer_bit bb_journal_revoked = block_buffer_bit(15);      // a revoke of it is recorded
constexpr block_buffer_bit bb_journal_freed = block_buffer_bit(16);
constexpr block_buffer_bit bb_journal_revoke_known = block_buffer_bit(17); // bit 15 is meaningful
constexpr block_buffer_bit bb_journal_dirty = block_buffer_bit(19);
constexpr block_buffer_bit bb_journal_state_lock = block_buffer_bit(20);
constexpr u32 bb_journal_shadow_wait_bit = 22;  // key of the wait for a buffer to leave kind 5

// List kinds of a tracker.
enum journal1_list_kind : u32 {
    j1_list_none = 0,
    j1_list_data = 1,
    j1_list_metadata = 2,
    j1_list_forget = 3,
    j1_list_io = 4,         // log copies under write (commit only)
    j1_list_shadow = 5,     // home buffers whose copy is going to the log
    j1_list_log = 6,        // control blocks under write (commit only)
    j1_list_reserved = 7,
    j1_list_data_locked = 8,
};
constexpr u32 j1_list_kinds = 8;

// Handle flags.
constexpr u32 j1_handle_sync = 0x1;
constexpr u32 j1_handle_aborted = 0x4;

struct journal1_handle {
    journal1_transaction* transaction;
    s32 credits;
    s32 nesting;
    s32 error;
    u32 flags;
    journal1_journal* journal;  // kept for the close after the transaction was locked
};

// Transaction states: the buffer layer knows 0 and 1, the commit the rest.
enum journal1_transaction_state : u32 {
    j1_running = 0,
    j1_locked = 1,
    j1_flushing = 2,
    j1_committing_log = 3,
    j1_finished = 4,
};

struct journal1_transaction {
    journal1_journal* journal;
    u32 tid;
    u32 state;
    // Every handle reads the three fields above (the abort test goes through `journal`) while
    // handle opens and closes write the handle lock and its counts and filing writes the lists:
    // a line apart, the readers on other CPUs do not miss at each of those writes.
    u8 read_mostly_gap[64];
    u32 metadata_count;
    journal1_buffer_tracker* lists[j1_list_kinds];  // index kind - 1
    spinlock handle_lock;
    u32 open_handles;
    u32 reserved_credits;
    u32 commit_due;
    u64 start_time;
    u32 handles_started;
    u32 commit_flags;  // bit 0: a synchronous commit was asked for
    // The log engine's part.
    u32 log_start;                              // first log block of its records
    journal1_buffer_tracker* checkpoint_list;   // written to the log, not yet home
    journal1_buffer_tracker* checkpoint_io;     // home writes submitted by a checkpoint
    journal1_transaction* checkpoint_next;      // ring of transactions awaiting checkpoint
    journal1_transaction* checkpoint_prev;
    u32 outstanding_credits_at_commit;
    // What ext4 hangs on a transaction: inodes whose ordered data precedes the commit, and
    // callbacks run once it is on disk.
    list_node inodes;
    list_node callbacks;
};

// Journal flags.
constexpr u32 j1_flag_unmount = 0x1;
constexpr u32 j1_flag_aborted = 0x2;
constexpr u32 j1_flag_error_acked = 0x4;
constexpr u32 j1_flag_flush_superblock = 0x8;  // the tail moved: write the superblock at commit start
constexpr u32 j1_flag_loaded = 0x10;
constexpr u32 j1_flag_barrier = 0x20;
constexpr u32 j1_flag_async_commit_opt = 0x40;

struct journal1_log_geometry;

struct journal1_journal {
    u32 flags;
    s32 error;
    block_buffer* super_buffer;
    void* super_data;  // journal1_disk_superblock inside super_buffer
    // `flags` is read by every abort test, on every CPU, at each buffer access; the state lock
    // and the list lock below are written by every handle's begin and close and every
    // metadata mark. A line apart, those writes do not take `flags` away from the readers.
    u8 read_mostly_gap[64];
    rwlock state_lock;  // readers only look; every change is made with it written
    u32 updates_locked;
    journal1_transaction* running;
    journal1_transaction* committing;
    wait_head_record start_queue;
    wait_head_record updates_queue;
    spinlock list_lock;
    u32 next_tid;
    u32 max_credits;
    u32 commit_period;
    wheel_timer commit_timer;
    block_buffer** data_batch;
    u32 data_batch_size;
    j1_log_entry* log_batch;  // the commit's logged blocks behind one descriptor (data_batch_size)
    void* control_block;      // the commit's descriptor, then its commit block (one block)
    s32 last_sync_pid;
    u64 mean_commit_ns;
    superblock_record* owner;

    // The log engine's part.
    block_device_record* device;      // where the log lives
    block_device_record* fs_device;   // where home blocks live
    u32 block_size;
    u32 first;                        // first usable log block (after the superblock)
    u32 last;                         // one past the last log block
    u32 head;                         // where the next record goes
    u32 tail;                         // oldest block still needed (0: log empty)
    u32 free;                         // free log blocks
    u32 tail_sequence;                // sequence of the transaction at the tail
    u32 commit_sequence;              // last transaction fully committed
    u32 commit_request;               // highest tid whose commit was asked for
    u32 format_version;               // 1 or 2 (superblock type 3 or 4)
    u64* block_map;                   // log block -> device block (null: identity from map_base)
    u64* sorted_map;                  // block_map's blocks in ascending order (replay skips them)
    u64* map_blocks;                  // blocks holding the map itself (ascending; replay skips them)
    u32 map_blocks_count;
    u64 home_limit;                   // replay skips home blocks at or past it (0: the device's end)
    u64 map_base;
    u64 super_at;                     // device block of the log superblock
    u32 map_length;
    u32 sequence_at_erase;
    u32 users_offset_checked;
    task_record* commit_task;         // null: commits run in the waiter's context
    u32 waiter_committing;            // without the thread: a waiter claimed the commit (state lock)
    wait_head_record commit_wait;     // the commit thread waits here for work
    wait_head_record done_commit;     // waiters for a commit to finish
    wait_head_record space_wait;
    sleeping_mutex checkpoint_mutex;
    journal1_transaction* checkpoint_ring;  // oldest first
    journal1_revoke_table* revoke_tables[2];
    journal1_revoke_table* revoke;          // the running transaction's table
    u32 commit_thread_stop;
    u32 timer_fired;                        // the commit timer ran: the thread looks at commit_due
    u32 commits_done;                       // statistics: completed commits
    const void* uuid;                       // 16 bytes inside the superblock
    s32 inode_number;                       // journal inode (0: device)
    journal1_transaction* making_room;      // a commit checkpointing for room: never waits for itself
    completion_record commit_thread_done;   // the commit thread's end
    // Run after each commit, before the transaction may go (ext4's callback list).
    void (*commit_callback)(journal1_journal* j, journal1_transaction* t);
    u32 min_batch_us, max_batch_us;         // bounds of a synchronous close's wait for company
    u32 recovery_flags;                     // j1_recovery_*: what the last replay found
};

// What a replay of a checksummed log found wrong (the volume records it: the journal is fine).
constexpr u32 j1_recovery_failed_commit = 0x1;  // the log ended early at a corrupt commit block
constexpr u32 j1_recovery_bad_blocks = 0x2;     // logged copies failed their checksum and were left out
constexpr u32 j1_recovery_not_replayed = 0x4;   // a corrupt descriptor or revoke block: nothing replayed

struct journal1_buffer_tracker {
    block_buffer* buffer;
    s32 refs;
    u32 kind;
    u32 credit_taken;
    void* frozen_copy;
    void* committed_copy;
    journal1_transaction* transaction;
    journal1_transaction* next_owner;
    journal1_buffer_tracker* list_next;
    journal1_buffer_tracker* list_prev;
    journal1_transaction* checkpoint_transaction;
    // The log engine's part.
    journal1_buffer_tracker* checkpoint_next;
    journal1_buffer_tracker* checkpoint_prev;
    u32 log_block;                    // where the commit put its copy (for the shadow)
};

// Per-inode ordered data: while `transaction` (or `next_transaction`, for an inode dirtied
// again while an older transaction commits) is not on disk, the inode's dirty pages are written
// before that transaction's commit block. Fields under the journal's list_lock.
struct journal1_inode_track {
    struct inode_record* inode;
    journal1_transaction* transaction;
    journal1_transaction* next_transaction;
    list_node link;  // on transaction->inodes
    u32 flags;       // j1_track_writing while a commit writes its pages
};
constexpr u32 j1_track_writing = 0x1;

inline journal1_buffer_tracker* buffer_tracker(const block_buffer* b) {
    return static_cast<journal1_buffer_tracker*>(b->private_data);
}
inline bool buffer_tracked(const block_buffer* b) { return bb_test(b, bb_journal_tracked); }

// The buffer state bit lock: spinning, with preemption off.
void journal1_state_lock(block_buffer* b);
bool journal1_state_trylock(block_buffer* b);
void journal1_state_unlock(block_buffer* b);

// The task's journal-handle word is shared with the second-generation journal, whose handles
// and no-journal marker (values below 4096) must never be taken for ours: ours carry tag 1 in
// the low bits.
constexpr uptr journal1_handle_tag = 0x1;
constexpr uptr journal_handle_tag_mask = 0x3;
journal1_handle* journal1_current_handle();
void journal1_current_handle_set(journal1_handle* h);

// Wrap-safe comparison of transaction ids.
inline bool tid_after(u32 a, u32 b) { return s32(a - b) > 0; }
inline bool tid_at_or_after(u32 a, u32 b) { return s32(a - b) >= 0; }

}  // namespace kern
