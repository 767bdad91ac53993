#pragma once
// The thin layer every ext4 routine uses the journal through: handles (also on a volume
// without a journal, where a "handle" is the task's nesting count, a value below 4096) and the
// buffer operations that either go to the journal or act on the buffer directly. Failures are
// reported here, so callers pass their routine's name and line.
#include "base/spinlock.h"
#include "ext4/journal2/journal2.h"
#include "extfs/shared/ext_disk.h"
#include "irq_time/timers/wheel_timer.h"

namespace kern {

struct open_file;
struct inode_record;
struct superblock_record;

// Mount option bits the error and handle layer reads.
constexpr u32 e4_opt_errors_cont = 0x10;
constexpr u32 e4_opt_errors_ro = 0x20;
constexpr u32 e4_opt_errors_panic = 0x40;
constexpr u32 e4_opt_errors_mask = 0x70;
constexpr u32 e4_opt_data_mask = 0xC00;
constexpr u32 e4_opt_data_journal = 0x400;
constexpr u32 e4_opt_data_ordered = 0x800;
constexpr u32 e4_opt_data_writeback = 0xC00;
constexpr u32 e4_opt_barrier = 0x20000;
constexpr u32 e4_opt_delalloc = 0x08000000;
constexpr u32 e4_opt_data_err_abort = 0x10000000;

constexpr u32 e4_mount_flag_aborted = 0x2;   // mount flags
constexpr u16 e4_state_errors = 0x2;         // mount state and the superblock's state

// Inode flag word bit: this file's data goes through the journal.
constexpr u32 e4_inode_flag_journal_data = 0x4000;

// What a mounted volume gives this layer. The volume's per-mount record begins with it, and
// the superblock's private pointer points at it.
struct e4_fs_core;
struct e4_core_ops {
    // Writes the superblock copy to disk (sync: and waits): 0 or -5. Null: the buffer is written
    // as it is.
    int (*super_commit)(e4_fs_core* fs, int sync);
    // The per-group spin locks (the locked error report lets go of it around the policy).
    void (*group_lock)(e4_fs_core* fs, u32 group);
    void (*group_unlock)(e4_fs_core* fs, u32 group);
    // The inode's own journalled-data flag word (null: never set).
    u32 (*inode_flags)(inode_record* inode);
};

struct e4_fs_core {
    superblock_record* sb;
    journal2_journal* journal;         // null: no journal
    e4_disk_superblock* disk;          // the superblock copy inside super_buffer
    block_buffer* super_buffer;
    block_device_record* device;
    const e4_core_ops* ops;
    u32 mount_flags;                   // e4_mount_flag_*
    u16 mount_state;                   // e4_state_errors
    u32 mount_options;                 // e4_opt_*
    spinlock error_lock;               // the superblock's error record and state
    wheel_timer error_timer;           // the daily error report
    u32 commit_interval;               // ticks
    u32 min_batch_time, max_batch_time;  // microseconds
};
e4_fs_core* e4_core(superblock_record* sb);
void e4_fs_core_init(e4_fs_core* fs, superblock_record* sb);  // lock and timer; the rest is the caller's
void e4_fs_core_destroy(e4_fs_core* fs);                      // stops the timer
bool e4_read_only(const e4_fs_core* fs);

// Handles.
journal2_handle* e4_handle_start(superblock_record* sb, s32 credits);  // handle, count, or error pointer
journal2_handle* e4_handle_start_inode(inode_record* inode, s32 credits);
int e4_handle_stop(const char* where, u32 line, journal2_handle* h);
void e4_handle_abort_report(const char* where, u32 line, const char* what, block_buffer* b, journal2_handle* h,
                            int err);
inline bool e4_handle_valid(const journal2_handle* h) { return journal2_is_handle(h); }
// The task's handle word: a real handle, a nesting count below 4096, or null.
journal2_handle* e4_current_handle();

// Buffer operations (0 without doing anything for a count below 4096, unless said).
int e4_jnl_write_access(const char* where, u32 line, journal2_handle* h, block_buffer* b);
int e4_jnl_create_access(const char* where, u32 line, journal2_handle* h, block_buffer* b);
int e4_jnl_dirty_metadata(const char* where, u32 line, journal2_handle* h, inode_record* inode, block_buffer* b);
int e4_jnl_dirty_super(const char* where, u32 line, journal2_handle* h, superblock_record* sb);
// A block being freed: revoked (replay skips older copies) or forgotten. Takes the caller's
// reference to `b` (which may be null) on every path.
int e4_jnl_forget(const char* where, u32 line, journal2_handle* h, int is_metadata, inode_record* inode,
                  block_buffer* b, u64 block);
// Commits the running transaction and waits (inside a handle: waits only for the committing one).
int e4_commit_force(superblock_record* sb);
void e4_journal_params_set(superblock_record* sb, journal2_journal* j);

// Call-site forms.
#define E4_HANDLE_STOP(h) ::kern::e4_handle_stop(__func__, __LINE__, (h))
#define E4_JNL_WRITE_ACCESS(h, b) ::kern::e4_jnl_write_access(__func__, __LINE__, (h), (b))
#define E4_JNL_CREATE_ACCESS(h, b) ::kern::e4_jnl_create_access(__func__, __LINE__, (h), (b))
#define E4_JNL_DIRTY_METADATA(h, inode, b) ::kern::e4_jnl_dirty_metadata(__func__, __LINE__, (h), (inode), (b))
#define E4_JNL_DIRTY_SUPER(h, sb) ::kern::e4_jnl_dirty_super(__func__, __LINE__, (h), (sb))
#define E4_JNL_FORGET(h, meta, inode, b, block) \
    ::kern::e4_jnl_forget(__func__, __LINE__, (h), (meta), (inode), (b), (block))

}  // namespace kern
