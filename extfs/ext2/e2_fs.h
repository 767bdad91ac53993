#pragma once
// ext2: the per-mount record and what every ext2 file shares: group-descriptor lookup, the
// totals over the descriptors, the error report and the superblock write-back.
//
// The mount's flag word and dirty flag are the superblock record's once the record is filled
// into one (e2_fill_superblock); before that (and in the record's own tests) they are kept
// in e2_fs_info itself. e2_flags and e2_sb_dirty_set reach whichever holds them.
#include "base/lib/batched_counter.h"
#include "base/lib/rbtree.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "extfs/shared/ext_disk.h"

namespace kern {

struct block_buffer;
struct block_device_record;
struct superblock_record;
struct direntry;

// Mount option word.
constexpr u32 e2_opt_minix_df_off = 0x1;  // cleared by one option; nothing else uses it
constexpr u32 e2_opt_old_alloc = 0x2;     // old block-group choice for new directories
constexpr u32 e2_opt_grpid = 0x4;         // new inodes take the directory's group id
constexpr u32 e2_opt_debug = 0x8;         // print the mount summary
constexpr u32 e2_opt_errors_cont = 0x10;
constexpr u32 e2_opt_errors_ro = 0x20;
constexpr u32 e2_opt_errors_panic = 0x40;
constexpr u32 e2_opt_minix_df = 0x80;     // statistics report no metadata overhead
constexpr u32 e2_opt_nobh = 0x100;        // file data without block buffers
constexpr u32 e2_opt_uid16 = 0x200;       // store only 16-bit user and group ids
constexpr u32 e2_opt_reservation = 0x80000;

// The mount's flag word (the superblock record's, once connected).
constexpr u32 e2_sb_read_only = 0x1;
constexpr u32 e2_sb_synchronous = 0x10;
constexpr u32 e2_sb_dir_sync = 0x80;
constexpr u32 e2_sb_posix_acl = 0x10000;

constexpr u32 e2_group_lock_count = 16;
constexpr u32 e2_default_window = 8;
constexpr u32 e2_max_window = 1027;
constexpr u32 e2_max_links = 32000;

// A reservation window: a run of blocks one file alone allocates from. start = end = 0 is
// the empty window (not in the tree).
struct e2_window {
    rbtree_node link;
    u32 goal_size;  // 0: reservation off for the file
    u32 hits;
    u32 start, end;  // inclusive
};

// Per inode: its window and where its last allocation went.
struct e2_alloc_cursor {
    e2_window window;
    u32 last_logical;
    u32 last_physical;
};

struct e2_fs_info;

// What a journalled volume changes in the shared routines: the name its reports carry, its
// error policy, the committed copy of a bitmap (a block freed in the running transaction
// stays taken until the transaction commits), and how metadata buffers are changed (inside
// the task's journal handle). A mount without hooks works the ext2 way: live bitmaps only,
// buffers marked dirty (and written at once on a synchronous mount).
struct e2_fs_hooks {
    const char* name;
    void (*error_policy)(e2_fs_info* fs);
    // The bitmap's committed copy with the buffer's journal state lock held, or null (then
    // nothing is held); committed_copy_unlock ends a non-null one.
    const u32* (*committed_copy_lock)(block_buffer* bitmap);
    void (*committed_copy_unlock)(block_buffer* bitmap);
    // Before bits of a bitmap change: access that keeps a committed copy (0 or an error).
    int (*bitmap_access)(e2_fs_info* fs, block_buffer* bitmap);
    // Before a descriptor or other metadata block changes (0 or an error).
    int (*meta_access)(e2_fs_info* fs, block_buffer* b);
    // After it changed (0 or an error).
    int (*meta_dirty)(e2_fs_info* fs, block_buffer* b);
    // An access that was taken and not used.
    void (*access_release)(e2_fs_info* fs, block_buffer* b);
};

struct e2_fs_info {
    u32 fragment_size;
    u32 fragments_per_block;
    u32 inodes_per_block;
    u32 fragments_per_group;
    u32 blocks_per_group;
    u32 inodes_per_group;
    u32 itable_blocks_per_group;
    u32 desc_blocks;
    u32 descs_per_block;
    u32 groups;
    u32 overhead_cached;
    u32 overhead_blocks_count;
    block_buffer* sb_buffer;
    e4_disk_superblock* disk;
    block_buffer** desc_buffers;
    u32 options;
    u32 sb_location;  // in 1024-byte units; 1 by default
    u32 reserved_uid, reserved_gid;
    u16 mount_state;
    u32 addr_per_block_bits;
    u32 descs_per_block_bits;
    u32 inode_size;
    u32 first_inode;
    spinlock generation_lock;
    u32 next_generation;
    u8* debts;
    batched_counter free_blocks, free_inodes, dirs;
    spinlock* group_locks;  // e2_group_lock_count of them
    spinlock window_lock;
    rbtree_root window_tree;
    e2_window window_head;
    spinlock sb_lock;

    // The device and its block size; the superblock record once filled.
    block_device_record* device;
    u32 block_size;
    u32 block_bits;
    superblock_record* sb;
    u32 own_flags;  // the flag word while there is no superblock record
    bool own_dirty;
    s64 max_file_size;
    bool counters_ready;
    const e2_fs_hooks* hooks;  // null for ext2
};

inline spinlock* e2_group_lock(e2_fs_info* fs, u32 group) { return &fs->group_locks[group % e2_group_lock_count]; }
inline u32 e2_group_first_block(const e2_fs_info* fs, u32 group) {
    return fs->disk->first_data_block + group * fs->blocks_per_group;
}
inline bool e2_has_ro_compat(const e2_fs_info* fs, u32 f) { return fs->disk->ro_compat_features & f; }
inline bool e2_has_incompat(const e2_fs_info* fs, u32 f) { return fs->disk->incompat_features & f; }
u32& e2_flags(e2_fs_info* fs);
void e2_sb_dirty_set(e2_fs_info* fs, bool dirty);
bool e2_sb_dirty(e2_fs_info* fs);
inline bool e2_read_only(e2_fs_info* fs) { return e2_flags(fs) & e2_sb_read_only; }

// Group descriptors and totals.
e4_disk_group_desc* e2_group_desc_get(e2_fs_info* fs, u32 group, block_buffer** buffer);
u32 e2_free_blocks_total(e2_fs_info* fs);
u32 e2_free_inodes_total(e2_fs_info* fs);
u32 e2_dirs_total(e2_fs_info* fs);
int e2_group_has_superblock(const e2_fs_info* fs, u32 group);
u32 e2_group_desc_block_count(const e2_fs_info* fs, u32 group);
// Whether [first, first + count) is file data space: inside the volume past the first data
// block, and clear of every group's metadata (superblock and descriptor copies with their
// reserved blocks, both bitmaps, the inode table). Every block number read from disk is
// checked with it before it is read, written or freed.
bool e2_data_range_valid(e2_fs_info* fs, u64 first, u32 count);

// The name reports carry ("ext2" without hooks).
inline const char* e2_fs_name(const e2_fs_info* fs) { return fs && fs->hooks ? fs->hooks->name : "ext2"; }
// Metadata changes through the hooks when there are any: access before, dirty after (ext2:
// nothing, and the buffer marked dirty, synchronously written on a synchronous mount).
int e2_meta_access(e2_fs_info* fs, block_buffer* b);
int e2_bitmap_access(e2_fs_info* fs, block_buffer* b);
int e2_meta_dirty(e2_fs_info* fs, block_buffer* b);
void e2_access_release(e2_fs_info* fs, block_buffer* b);

// Reports and the superblock.
void e2_fs_error(e2_fs_info* fs, const char* function, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void e2_log_message(e2_fs_info* fs, const char* level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void e2_superblock_sync(e2_fs_info* fs, e4_disk_superblock* disk, int wait);
int e2_fs_sync(e2_fs_info* fs, int wait);
void e2_super_mark_dirty(e2_fs_info* fs);
void e2_dynamic_rev_upgrade(e2_fs_info* fs);
// The error policy's "make the mount read-only" (the superblock record's flag, once
// connected).
void e2_mount_make_read_only(e2_fs_info* fs);

// What differs between the volume kinds that share the mount's load: the record's size (a
// larger record begins with the e2_fs_info), the hooks, the features known, and the
// defaults-and-options step (0, or -22 for options that do not parse).
struct e2_volume_kind {
    u32 record_size;
    const e2_fs_hooks* hooks;
    u32 incompat_supported;
    u32 ro_compat_supported;
    int (*options)(e2_fs_info* fs, const char* options);
};

// Mount-time work that needs no inode: reads and checks the superblock and the descriptors,
// parses the options and fills the record (the mount's steps up to the root inode). 0 or
// -22 (-12 when the record cannot be had); on failure nothing stays allocated.
int e2_fs_info_load(block_device_record* dev, const char* options, u32 sb_flags, int silent, e2_fs_info** out,
                    const e2_volume_kind* kind = nullptr);
// Frees a loaded record without writing anything (a mount that failed after the load).
void e2_fs_info_discard(e2_fs_info* fs);
// The mount's end: the state written back on a read-write mount, every buffer released,
// the record freed.
void e2_fs_info_release(e2_fs_info* fs);
// 1 when the mount must be read-only.
int e2_mount_checks(e2_fs_info* fs, e4_disk_superblock* disk, int read_only);
// Remount's work on the record: 0, -22 for bad options, -30 for a feature that forbids
// writing (the previous state is then kept).
int e2_fs_remount_options(e2_fs_info* fs, u32* sb_flags, const char* options);
// The statistics' block figures: metadata overhead and available blocks.
u32 e2_stats_overhead(e2_fs_info* fs);
// The statistics' file-system identifier: the volume id's halves folded.
void e2_stats_identifier(const e4_disk_superblock* d, u32 id_out[2]);
// The statistics call's record (an fs_stats_record) of the volume under entry.
int e2_fs_stats(direntry* entry, void* stats);

// Options: 1 on success, 0 for an unknown option or a bad number.
int e2_options_parse(const char* options, e2_fs_info* fs);
// The superblock-location option at the start of the string: the location (1 when absent or
// malformed) and where the remaining options start.
u32 e2_sb_location_parse(const char* options, const char** rest, bool* malformed);
// Shows the options that differ from the defaults, comma-separated, into buf; the length.
u32 e2_options_show(e2_fs_info* fs, char* buf, u32 size);

// Largest file size of the indirect map with this block size.
s64 e2_max_file_size(u32 block_bits);

}  // namespace kern
