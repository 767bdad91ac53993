#pragma once
// ext3: the per-mount record and in-memory inode, both built on ext2's (the shared records,
// geometry, descriptors, counters and windows live in the e2 part, so every shared routine
// works on either volume), the mount option word, and the routines every ext3 file shares:
// the journal wrappers, reports with the error policy, and the superblock write-back.
//
//   e3_fs_info { e2_fs_info e2 (first) ... journal, orphan list ... }
//   e3_inode_mem { ext3 fields ... e2_mem_inode e2 { ... inode_record vfs (last) } }
#include "base/lib/list.h"
#include "extfs/ext2/e2_fs.h"
#include "extfs/ext2/e2_inode.h"
#include "extfs/shared/ext_dir.h"
#include "extfs/journal/journal1_handle.h"
#include "extfs/journal/journal1_records.h"
#include "sched/waits/mutex.h"

namespace kern {

struct block_device_record;
struct block_buffer;

// Mount option word.
constexpr u32 e3_opt_minix_df_off = 0x1;
constexpr u32 e3_opt_grpid = 0x4;
constexpr u32 e3_opt_debug = 0x8;
constexpr u32 e3_opt_errors_cont = 0x10;
constexpr u32 e3_opt_errors_ro = 0x20;
constexpr u32 e3_opt_errors_panic = 0x40;
constexpr u32 e3_opt_errors_mask = 0x70;
constexpr u32 e3_opt_minix_df = 0x80;
constexpr u32 e3_opt_noload = 0x100;
constexpr u32 e3_opt_abort = 0x200;
constexpr u32 e3_opt_data_mask = 0xc00;
constexpr u32 e3_opt_data_journal = 0x400;
constexpr u32 e3_opt_data_ordered = 0x800;
constexpr u32 e3_opt_data_writeback = 0xc00;
constexpr u32 e3_opt_update_journal = 0x1000;
constexpr u32 e3_opt_uid16 = 0x2000;
constexpr u32 e3_opt_user_xattr = 0x4000;
constexpr u32 e3_opt_posix_acl = 0x8000;
constexpr u32 e3_opt_reservation = 0x10000;
constexpr u32 e3_opt_barrier = 0x20000;
constexpr u32 e3_opt_journal_async = 0x400000;

// Mount state beyond the on-disk clean and errors bits.
constexpr u16 e3_state_orphan_recovery = 0x4;

// Features ext3 knows.
constexpr u32 e3_incompat_supported = ext_incompat_filetype | ext_incompat_recover | ext_incompat_meta_bg;
constexpr u32 e3_ro_compat_supported = ext_ro_compat_sparse_super | ext_ro_compat_large_file | ext_ro_compat_btree_dir;

struct e3_fs_info {
    e2_fs_info e2;
    u32 options;
    u32 commit_interval;  // ticks; 0: the journal's default
    journal1_journal* journal;
    block_device_record* journal_device;  // an external journal's, or null
    list_node orphans;                    // in-memory orphan list (newest first)
    sleeping_mutex orphan_mutex;
    sleeping_mutex resize_mutex;
    u32 desc_capacity;                   // slots of the descriptor-buffer array
    block_buffer** retired_desc_buffers;  // an array replaced by a larger one, kept for lockless readers
    u32 debts_capacity;                   // groups the directory-spreading debts can count
    u8* retired_debts;                    // the same for those
    u32 hash_seed[4];
    u32 default_hash_version;
    u32 unsigned_hash;  // 3 when names hash as unsigned bytes, else 0
    ext_dir_volume dir_volume;  // what the shared directory code needs of the volume
    u32 sb_block;       // device block holding the superblock
    u32 journal_inode_option;   // from the options (0: none)
    u32 journal_device_option;  // from the options (0: none)
    bool data_mode_given;
};
static_assert(offsetof(e3_fs_info, e2) == 0, "shared routines see the e2 record at the start");

inline e3_fs_info* e3_sb(superblock_record* sb) { return static_cast<e3_fs_info*>(sb->private_data); }
inline e3_fs_info* e3_of(e2_fs_info* fs) { return reinterpret_cast<e3_fs_info*>(fs); }
inline superblock_record* e3_vfs_sb(e3_fs_info* fs) { return fs->e2.sb; }
inline bool e3_read_only(e3_fs_info* fs) { return e2_read_only(&fs->e2); }
inline u32 e3_data_mode(e3_fs_info* fs) { return fs->options & e3_opt_data_mask; }

// Inode state bits (e3_inode_mem::state).
constexpr u32 e3_state_jdata = 0;        // journalled data dirty
constexpr u32 e3_state_new = 1;          // zero the on-disk slot on the first write
constexpr u32 e3_state_xattr = 2;        // attributes in the inode body
constexpr u32 e3_state_flush_on_close = 3;
constexpr u32 e3_state_copy_pending = 4;  // dirtied inside a file write's handle, copied at its end
constexpr u32 e3_state_ahead_orphan = 5;  // on the orphan list for blocks mapped ahead of a write

struct e3_inode_mem {
    u32 state;  // atomic bit word
    list_node orphan_link;
    s64 disk_size;
    u16 extra_isize;
    u32 sync_tid;
    u32 datasync_tid;
    sleeping_mutex xattr_mutex;  // one writer of the inode's attributes, readers against it
    // The handle of a file write between its begin and its end: dirtying the inode inside it
    // only notes the copy, which the end makes once (still inside that handle).
    journal1_handle* write_handle;
    // A write mapping the blocks of its following pages along with its first: the end of the
    // write's blocks (set for the write's handle), and the blocks [ahead_first, ahead_end)
    // mapped but not yet begun, past the size and not yet written. Changed under the inode's
    // mutex; while any lie mapped ahead the inode is on the orphan list, so that a crash gives
    // them back.
    u32 write_end_block;
    u32 ahead_first, ahead_end;
    u32 ahead_device_first;  // the device block of ahead_first
    e2_mem_inode e2;  // block map, flags, attribute block, deletion time, group, cursor, mutexes, vfs
};

inline e3_inode_mem* e3_i(inode_record* inode) {
    return reinterpret_cast<e3_inode_mem*>(reinterpret_cast<char*>(inode) - offsetof(e3_inode_mem, e2.vfs));
}
inline bool e3_state_test(e3_inode_mem* ei, u32 bit) { return __atomic_load_n(&ei->state, __ATOMIC_ACQUIRE) & (1u << bit); }
inline void e3_state_set(e3_inode_mem* ei, u32 bit) { __atomic_fetch_or(&ei->state, 1u << bit, __ATOMIC_ACQ_REL); }
inline void e3_state_clear(e3_inode_mem* ei, u32 bit) { __atomic_fetch_and(&ei->state, ~(1u << bit), __ATOMIC_ACQ_REL); }
inline bool e3_state_test_clear(e3_inode_mem* ei, u32 bit) {
    return __atomic_fetch_and(&ei->state, ~(1u << bit), __ATOMIC_ACQ_REL) & (1u << bit);
}

// Whether blocks lie mapped ahead of a write, not yet begun (read without the inode's mutex by
// a sync or close, which then take it to give them back).
inline bool e3_ahead_pending(e3_inode_mem* ei) {
    return __atomic_load_n(&ei->ahead_first, __ATOMIC_RELAXED) < __atomic_load_n(&ei->ahead_end, __ATOMIC_RELAXED);
}

// Whether the inode's data goes through the journal.
bool e3_inode_journals_data(inode_record* inode);

// Journal wrappers.
journal1_handle* e3_handle_start(superblock_record* sb, s32 credits);  // or an error value
int e3_handle_stop(const char* where, journal1_handle* h);
void e3_handle_abort_report(const char* where, const char* what, journal1_handle* h, int err);
int e3_commit_force(superblock_record* sb);
int e3_jnl_undo_access(const char* where, journal1_handle* h, block_buffer* b);
int e3_jnl_write_access(const char* where, journal1_handle* h, block_buffer* b);
int e3_jnl_create_access(const char* where, journal1_handle* h, block_buffer* b);
int e3_jnl_dirty_metadata(const char* where, journal1_handle* h, block_buffer* b);
int e3_jnl_forget(const char* where, journal1_handle* h, block_buffer* b);
int e3_jnl_revoke(const char* where, journal1_handle* h, u32 block, block_buffer* b);
inline journal1_handle* e3_current_handle() { return journal1_current_handle(); }

// Reports.
void e3_fs_error(e3_fs_info* fs, const char* function, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void e3_error_std(e3_fs_info* fs, const char* function, int err);
void e3_fs_abort(e3_fs_info* fs, const char* function, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void e3_fs_warning(e3_fs_info* fs, const char* function, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
const char* e3_error_text(e3_fs_info* fs, int err, char buf[24]);
void e3_error_policy(e3_fs_info* fs);

// The superblock.
int e3_superblock_commit(e3_fs_info* fs);
void e3_recovery_done(e3_fs_info* fs);
void e3_journal_params_set(e3_fs_info* fs, journal1_journal* j);
void e3_journal_error_clear(e3_fs_info* fs);

// The hooks the shared ext2 routines call on an ext3 volume.
extern const e2_fs_hooks e3_hooks;

}  // namespace kern
