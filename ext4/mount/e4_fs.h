#pragma once
// ext4: the per-mount record, hung on the superblock record's private pointer and zero-filled
// at allocation, with the group geometry, the cached descriptor blocks, the option words, the
// batched counters, the group locks, the journal and the allocator's and system zones' state;
// and the routines over groups, descriptors and bitmaps that every ext4 file shares.
//
//   superblock_record.private_data -> e4_fs_info : e4_fs_core { sb, journal, disk, device,
//       option word, mount flags and state, error timer, journal times }
//       { geometry, desc buffers[], counters, group locks[16], orphans, zones tree, groups[] ... }
//
// The journal and error layer sees the e4_fs_core at the record's start; the record's own
// names for the core's fields are the core's (mount_options is the option word, mount_flags
// the mount flags, mount_state the mount state, super_buffer the superblock's buffer).
#include "base/kernel_object.h"
#include "base/lib/batched_counter.h"
#include "base/lib/list.h"
#include "base/lib/rbtree.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "ext4/mount/e4_error.h"
#include "ext4/inode/e4_handle.h"
#include "extfs/shared/ext_dir.h"
#include "extfs/shared/ext_disk.h"
#include "irq_time/timers/wheel_timer.h"
#include "sched/waits/completion.h"
#include "sched/waits/mutex.h"
#include "sched/waits/rwsem.h"
#include "vfs/block/block_buffer.h"

namespace kern {

struct block_device_record;
struct superblock_record;
struct inode_record;
struct pifs_entry;
struct task_record;
struct e4_lazyinit_request;
struct e4_mb_state;

// Mount option word (e4_mount_opt).
constexpr u32 e4_opt_grpid = 0x4;
constexpr u32 e4_opt_debug = 0x8;
constexpr u32 e4_opt_noload = 0x100;
constexpr u32 e4_opt_uid16 = 0x2000;
constexpr u32 e4_opt_user_xattr = 0x4000;
constexpr u32 e4_opt_posix_acl = 0x8000;
constexpr u32 e4_opt_no_auto_da_alloc = 0x10000;
constexpr u32 e4_opt_dioread_nolock = 0x400000;
constexpr u32 e4_opt_journal_checksum = 0x800000;
constexpr u32 e4_opt_journal_async_commit = 0x1000000;
constexpr u32 e4_opt_mblk_io_submit = 0x4000000;
constexpr u32 e4_opt_block_validity = 0x20000000;
constexpr u32 e4_opt_discard = 0x40000000;
constexpr u32 e4_opt_init_inode_table = 0x80000000;

// e4_mount_opt2.
constexpr u32 e4_opt2_explicit_delalloc = 0x1;
// e4_mount_flags.
constexpr u32 e4_mf_mntdir_sample = 0x1;
constexpr u32 e4_mf_fs_aborted = e4_mount_flag_aborted;
// e4_mount_state beyond the on-disk clean and errors bits.
constexpr u16 e4_state_orphan_fs = 0x4;

// Defaults of the valued settings.
constexpr u32 e4_default_commit_interval = 500;  // ticks
constexpr u32 e4_default_max_batch_time = 15000;  // microseconds
constexpr u32 e4_default_min_batch_time = 0;
constexpr u32 e4_default_inode_readahead = 32;
constexpr u32 e4_default_lazyinit_multiplier = 10;
constexpr u32 e4_default_bump_limit = 128;  // MiB
constexpr u32 e4_max_readahead = 1u << 30;

constexpr u32 e4_group_lock_count = 16;
constexpr u32 e4_lock_contention_max = 8;

// A block buffer holding a bitmap that was built or read and checked (the buffer's
// up-to-date bit alone does not make a bitmap trustworthy).
constexpr block_buffer_bit e4_bb_bitmap_up_to_date = block_buffer_bit(23);

// One group lock per 64-byte line.
struct alignas(64) e4_group_lock_slot {
    spinlock lock;
};

// Per flexible group: its counts, kept beside the descriptors'. Each in a line of its own:
// creations in different flexible groups (each CPU's directory in its own, most often) would
// otherwise write one line between them at every inode and block they take.
struct e4_flex_group_counts {
    u64 free_clusters;  // atomic
    u32 free_inodes;    // atomic
    u32 used_dirs;      // atomic
    u8 pad[48];
};
static_assert(sizeof(e4_flex_group_counts) == 64);

// Per group: what the allocator keeps (inode-table zeroing takes the semaphore for writing,
// inode allocation for reading while the unused-entries count moves). A line each: every
// inode made takes its group's semaphore, and neighbouring groups are often other CPUs'.
struct e4_group_info {
    rw_semaphore_record alloc_sem;
    u8 pad[64 - sizeof(rw_semaphore_record) % 64];
};

// One merged range of metadata blocks in the system-zone tree.
struct e4_zone {
    rbtree_node node;
    u64 first;
    u32 count;
};
// What each node takes: a whole line, since every block check on every CPU walks the nodes
// and an object of the small size classes beside one would be written by others.
constexpr size_t e4_zone_alloc_size = sizeof(e4_zone) > 64 ? sizeof(e4_zone) : 64;

struct e4_fs_info;

// The tuning attributes' directory, signalling `released` when its last reference goes.
struct e4_tuning_dir {
    kernel_object kobject;
    e4_fs_info* fs;
    completion_record released;
};

struct e4_fs_info : e4_fs_core {
    // Geometry.
    u32 desc_size;
    u32 inodes_per_block;
    u32 blocks_per_group;
    u32 clusters_per_group;
    u32 inodes_per_group;
    u32 itable_blocks_per_group;
    u32 desc_blocks;
    u32 descs_per_block;
    u32 groups;
    u32 blockfile_groups;  // groups whose blocks a block-mapped file can address
    u32 overhead;          // metadata clusters
    u32 cluster_ratio;
    u32 cluster_bits;
    s64 max_indirect_file_size;  // bytes

    // The descriptor blocks (the superblock's buffer and copy are the core's).
    block_buffer** desc_buffers;  // desc_capacity slots, desc_blocks of them used (null where not read)
    // Each descriptor block's bytes (null: not known, ask the buffer): every creation on every
    // CPU looks descriptors up, and the buffer record's line is written by each lock and
    // reference of the buffer, so the lookup does not read it.
    u8** desc_data;
    u32 desc_capacity;            // used and reserved descriptor blocks: what a resize can grow to

    // Options.
    u32 e4_mount_opt2;
    u32 default_mount_opt;  // the option word before the caller's options
    u64 sb_location;  // 1024-byte units
    u32 reserved_uid, reserved_gid;

    u32 addr_per_block_bits;
    u32 descs_per_block_bits;
    u32 inode_size;
    u32 first_inode;
    u32 inode_readahead_blocks;
    u32 inode_goal;

    // Taken by every inode made, on every CPU, while the fields around are read by every
    // creation: a line of its own.
    u8 generation_gap_before[64];
    spinlock generation_lock;
    u32 next_generation;
    u8 generation_gap_after[64];

    u32 hash_seed[4];
    u32 default_hash_version;
    u32 unsigned_hash;  // 3 for unsigned-character hashing, else 0
    ext_dir_volume dir_volume;  // what the shared directory code needs of the volume

    batched_counter free_clusters, free_inodes, dirs, dirty_clusters;
    bool counters_ready;

    e4_group_lock_slot* group_locks;  // e4_group_lock_count of them
    u32 lock_contention;  // atomic, 0..e4_lock_contention_max

    pifs_entry* pifs_dir;
    pifs_entry* pifs_options;
    pifs_entry* pifs_mb_groups;  // the allocator's per-group statistics
    e4_tuning_dir tuning;

    // Journal and orphans.
    list_node orphans;  // in-memory orphan inodes
    sleeping_mutex orphan_mutex;
    u32 resize_flags;
    block_device_record* journal_device;  // an external journal's, or null
    u32 journal_ioprio;

    u32 want_extra_isize;

    // Allocator and system zones.
    rbtree_root zone_root;
    // One chunk of descs_per_block records per descriptor block (desc_capacity slots), so
    // that a resize adds groups without moving the semaphores of existing ones.
    e4_group_info** group_info;
    spinlock md_lock;           // commit-callback lists, freed-block bookkeeping
    e4_mb_state* mb;            // the multi-block allocator's tables
    u32 stripe;
    u32 bump_limit;

    u32 sectors_written_at_mount;
    u64 kbytes_written;  // before this mount

    u32 log_groups_per_flex;
    e4_flex_group_counts* flex_groups;
    u32 flex_groups_count;

    void* dio_unwritten_queue;

    e4_lazyinit_request* lazyinit;
    u32 lazyinit_multiplier;
    u32 first_unzeroed_group;

    task_record* mmp_thread;  // the multi-mount protection writer, or null
    void* mmp_writer;         // what the writer was started with (its block and record)
    u32 last_trim_minlen;

    // The device's block size.
    u32 block_size;
    u32 block_bits;
    bool recovery_needed;
};

inline e4_fs_info* e4_sb(superblock_record* sb);
inline bool e4_has_incompat(const e4_fs_info* fs, u32 f) { return fs->disk->incompat_features & f; }
inline bool e4_has_ro_compat(const e4_fs_info* fs, u32 f) { return fs->disk->ro_compat_features & f; }
inline bool e4_has_compat(const e4_fs_info* fs, u32 f) { return fs->disk->compat_features & f; }
inline u64 e4_blocks_count(const e4_fs_info* fs) { return e4_sb_blocks_count64(fs->disk); }
inline u64 e4_group_first_block(const e4_fs_info* fs, u32 group) {
    return u64(group) * fs->blocks_per_group + fs->disk->first_data_block;
}
inline u32 e4_data_mode(const e4_fs_info* fs) { return fs->mount_options & e4_opt_data_mask; }
inline bool e4_aborted(const e4_fs_info* fs) {
    return __atomic_load_n(&fs->mount_flags, __ATOMIC_ACQUIRE) & e4_mf_fs_aborted;
}
inline u32 e4_flex_size(const e4_fs_info* fs) { return 1u << fs->log_groups_per_flex; }
inline rw_semaphore_record* e4_group_alloc_sem(e4_fs_info* fs, u32 group) {
    if (!fs->group_info || !fs->group_info[group >> fs->descs_per_block_bits])
        return nullptr;
    return &fs->group_info[group >> fs->descs_per_block_bits][group & (fs->descs_per_block - 1)].alloc_sem;
}
// Allocates the group records of descriptor block `index` (0 or -12).
int e4_group_info_chunk_add(e4_fs_info* fs, u32 index);
inline u32 e4_flex_group(const e4_fs_info* fs, u32 group) { return group >> fs->log_groups_per_flex; }

// Descriptor fields: both halves with descriptors of 64 bytes or more, the low half alone
// otherwise.
u64 e4_gd_block_bitmap(const e4_fs_info* fs, const e4_disk_group_desc* d);
u64 e4_gd_inode_bitmap(const e4_fs_info* fs, const e4_disk_group_desc* d);
u64 e4_gd_inode_table(const e4_fs_info* fs, const e4_disk_group_desc* d);
u32 e4_gd_free_clusters(const e4_fs_info* fs, const e4_disk_group_desc* d);
u32 e4_gd_free_inodes(const e4_fs_info* fs, const e4_disk_group_desc* d);
u32 e4_gd_used_dirs(const e4_fs_info* fs, const e4_disk_group_desc* d);
u32 e4_gd_itable_unused(const e4_fs_info* fs, const e4_disk_group_desc* d);
void e4_gd_block_bitmap_set(const e4_fs_info* fs, e4_disk_group_desc* d, u64 v);
void e4_gd_inode_bitmap_set(const e4_fs_info* fs, e4_disk_group_desc* d, u64 v);
void e4_gd_inode_table_set(const e4_fs_info* fs, e4_disk_group_desc* d, u64 v);
void e4_gd_free_clusters_set(const e4_fs_info* fs, e4_disk_group_desc* d, u32 v);
void e4_gd_free_inodes_set(const e4_fs_info* fs, e4_disk_group_desc* d, u32 v);
void e4_gd_used_dirs_set(const e4_fs_info* fs, e4_disk_group_desc* d, u32 v);
void e4_gd_itable_unused_set(const e4_fs_info* fs, e4_disk_group_desc* d, u32 v);

// The descriptor checksum (0 without the descriptor-checksum feature) and its check.
u16 e4_group_desc_checksum(const e4_fs_info* fs, u32 group, const e4_disk_group_desc* d);
int e4_group_desc_checksum_ok(const e4_fs_info* fs, u32 group, const e4_disk_group_desc* d);
// Stores the checksum into the descriptor (with the feature).
void e4_group_desc_csum_set(const e4_fs_info* fs, u32 group, e4_disk_group_desc* d);

// The group locks: one of 16 by group mod 16.
void e4_group_lock(e4_fs_info* fs, u32 group);
void e4_group_unlock(e4_fs_info* fs, u32 group);
inline spinlock* e4_group_lock_ptr(e4_fs_info* fs, u32 group) {
    return &fs->group_locks[group % e4_group_lock_count].lock;
}

// Groups, clusters and layout.
u32 e4_group_cluster_count(const e4_fs_info* fs, u32 group);
void e4_block_to_group_offset(const e4_fs_info* fs, u64 block, u32* group, u32* offset);
int e4_block_belongs_to_group(const e4_fs_info* fs, u64 block, u32 group);
e4_disk_group_desc* e4_group_desc_get(e4_fs_info* fs, u32 group, block_buffer** buffer);
int e4_group_has_superblock(const e4_fs_info* fs, u32 group);
u32 e4_group_desc_block_count(const e4_fs_info* fs, u32 group);
u32 e4_group_base_meta_clusters(const e4_fs_info* fs, u32 group);
u32 e4_group_overhead_clusters(const e4_fs_info* fs, u32 group, const e4_disk_group_desc* d);
u32 e4_group_free_clusters_initial(const e4_fs_info* fs, u32 group, const e4_disk_group_desc* d);
// Where descriptor block i is read from.
u64 e4_desc_block_location(const e4_fs_info* fs, u64 sb_block, u32 i);
u64 e4_free_clusters_total(e4_fs_info* fs);
u32 e4_free_inodes_total(e4_fs_info* fs);
u32 e4_dirs_total(e4_fs_info* fs);
u32 e4_bitmap_zero_count(const u8* bitmap, u32 bytes);
void e4_bitmap_end_mark(u32 first_bit, u32 end_bit, u8* bitmap);

// Bitmaps (null on failure after a report).
void e4_block_bitmap_init(e4_fs_info* fs, block_buffer* b, u32 group, e4_disk_group_desc* d);
block_buffer* e4_block_bitmap_read_start(e4_fs_info* fs, u32 group);
int e4_block_bitmap_wait_check(e4_fs_info* fs, u32 group, block_buffer* b);
block_buffer* e4_block_bitmap_read(e4_fs_info* fs, u32 group);
block_buffer* e4_inode_bitmap_read(e4_fs_info* fs, u32 group);
inline void e4_buffer_put_checked(block_buffer* b) {
    if (b)
        buffer_release(b);
}
inline void e4_buffer_put_checked2(block_buffer* b) { e4_buffer_put_checked(b); }

// Space admission: the allocation may proceed (1), and the claim for delayed allocation.
constexpr u32 e4_alloc_use_reserved = 0x1000;
int e4_clusters_available(e4_fs_info* fs, u64 clusters, u32 flags);
int e4_claim_clusters(e4_fs_info* fs, u64 clusters, u32 flags);
int e4_retry_alloc_check(superblock_record* sb, int* retries);

// System zones: metadata ranges, and whether a range is file data space.
int e4_zone_setup(superblock_record* sb);
void e4_zone_release(superblock_record* sb);
int e4_zone_add(e4_fs_info* fs, u64 first, u32 count);
int e4_data_range_valid(e4_fs_info* fs, u64 first, u32 count);
int e4_blockref_check(const char* function, u32 line, inode_record* inode, const u32* blocks, u32 count);

// Lazy inode-table initialisation.
int e4_lazyinit_register(superblock_record* sb, u32 first_not_zeroed);
void e4_lazyinit_unregister(superblock_record* sb);
void e4_lazyinit_list_clear();
int e4_inode_table_zero(superblock_record* sb, u32 group, int barrier);

// The superblock.
int e4_superblock_commit(superblock_record* sb, int sync);
int e4_mount_checks(superblock_record* sb, int read_only);
void e4_dynamic_rev_upgrade(superblock_record* sb);
int e4_overhead_count(superblock_record* sb);
void* e4_big_alloc(u32 size, u32 flags);
void* e4_big_zalloc(u32 size, u32 flags);
void e4_big_free(void* p);

}  // namespace kern

#include "vfs/objects/superblock.h"

namespace kern {
inline e4_fs_info* e4_sb(superblock_record* sb) { return static_cast<e4_fs_info*>(sb->private_data); }
}  // namespace kern
