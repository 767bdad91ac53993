#pragma once
// ext4 in-memory inodes: the record around the file-system core's inode, reading it from its
// table block and writing it back inside a journal handle, the block map (extent tree or
// indirect blocks) with its get-block callbacks and credits, truncation, eviction and the
// orphan list.
//
//   e4_inode_mem { block map, flags, state, orphan link, disk size, data semaphore ...
//                  inode_record vfs ... }
#include "base/lib/list.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "ext4/journal2/journal2.h"
#include "extfs/shared/ext_disk.h"
#include "sched/waits/rwsem.h"
#include "vfs/objects/inode.h"

namespace kern {

struct block_buffer;
struct superblock_record;
struct direntry;
struct attr_change_request;
struct kernel_stat_record;
struct mount_record;
struct e4_fs_info;


struct open_file;

// In-memory state bits (e4_inode_mem::state), changed atomically.
constexpr u32 e4_state_jdata = 0x1;            // journalled data written since the last flush
constexpr u32 e4_state_new = 0x2;              // table entry cleared on first write
constexpr u32 e4_state_xattr = 0x4;            // in-inode extended attributes present
constexpr u32 e4_state_no_expand = 0x8;        // never grow the extra space again
constexpr u32 e4_state_flush_on_close = 0x10;  // flush delayed data on close
constexpr u32 e4_state_migrating = 0x20;
constexpr u32 e4_state_dio_unwritten = 0x40;
constexpr u32 e4_state_newentry = 0x80;
constexpr u32 e4_state_delalloc_reserved = 0x100;

// Inode flags beyond the shared ones in ext_disk.h.
constexpr u32 e4_iflag_eof_blocks = 0x400000;  // blocks allocated past the end of file

// The one remembered extent (start 0: a remembered hole; length 0: empty).
struct e4_ext_cache {
    u32 first;
    u32 length;
    u32 start_low, start_high;  // halves, so that a lock-free read needs no 64-bit atomics
    u32 gap;  // a mapped range's hole after it: blocks up to the next extent
    u32 seq;  // odd while a writer (holding the reservation lock) changes the fields above
};

struct e4_inode_mem {
    u32 block_map[ext_block_map_words];  // extent root, 12 direct + 3 indirect, or link text
    u32 delete_time;  // on the orphan chain: the next orphan's number
    u64 xattr_block;
    u32 block_group;
    u32 dir_lookup_start;
    u32 state;  // e4_state_* bits, atomic
    u32 flags;  // on-disk inode flags
    list_node orphan_link;  // empty: not an orphan
    s64 disk_size;          // size as last recorded in the journal
    rw_semaphore_record data_sem;  // block mapping against truncation
    journal2_inode_track* jinode;       // ordered-data tracking, attached at the first write open
    u32 create_time, create_time_ns;
    s32 last_alloc_group;  // directories: group of the last allocation, -1 for none
    u32 reserved_data, reserved_meta, allocated_meta;
    u32 meta_estimate_last, meta_estimate_len;
    // Clusters a running write claimed in one go for the new blocks it is about to reach, not
    // yet any block's; given back when the write call ends.
    u32 reserve_stock;
    u16 extra_isize;
    list_node completed_io;
    spinlock completed_io_lock;
    s32 live_io;
    void* current_aio;
    s32 unwritten_in_flight;
    spinlock reservation_lock;  // reservation counts, estimate and the extent cache
    e4_ext_cache ext_cache;
    list_node prealloc_list;
    spinlock prealloc_lock;
    rw_semaphore_record xattr_sem;
    u32 sync_tid, datasync_tid;
    inode_record vfs;
};

inline e4_inode_mem* e4_i(inode_record* inode) {
    return reinterpret_cast<e4_inode_mem*>(reinterpret_cast<char*>(inode) - offsetof(e4_inode_mem, vfs));
}
inline bool e4_state_test(e4_inode_mem* ei, u32 bits) { return __atomic_load_n(&ei->state, __ATOMIC_ACQUIRE) & bits; }
inline void e4_state_set(e4_inode_mem* ei, u32 bits) { __atomic_fetch_or(&ei->state, bits, __ATOMIC_ACQ_REL); }
inline void e4_state_clear(e4_inode_mem* ei, u32 bits) { __atomic_fetch_and(&ei->state, ~bits, __ATOMIC_ACQ_REL); }
inline bool e4_has_extents(const e4_inode_mem* ei) { return ei->flags & ext_iflag_extents; }

// A located on-disk inode: the held table block and where in it.
struct e4_inode_location {
    block_buffer* buffer;
    u32 offset;
    u32 group;
};
e4_disk_inode* e4_location_raw(const e4_inode_location* loc);

// The records' cache: the constructor builds what lasts across uses (semaphores, orphan link,
// the embedded inode's once-only parts); allocation resets the rest. The exit wants every
// deferred free run first.
struct slab_cache_record;
void e4_inode_cache_ctor(void* object);
int e4_inode_cache_init();  // 0 or -12
void e4_inode_cache_exit();
slab_cache_record* e4_inode_cache_get();
inode_record* e4_inode_alloc(superblock_record* sb);
void e4_inode_mem_init(e4_inode_mem* ei);
void e4_inode_destroy(inode_record* inode);
// The drop decision for an unused inode: drop it when it has no links or is unhashed.
int e4_inode_drop_check(inode_record* inode);
void e4_inode_rcu_free(rcu_callback_head* head);

// The operation tables for the inode's type.
void e4_inode_ops_set(inode_record* inode);

// Reading and writing the table entry.
int e4_inode_location_read(inode_record* inode, e4_inode_location* loc, int in_memory);
int e4_inode_location_get(inode_record* inode, e4_inode_location* loc);
// The inode (held), or an error value: -12, -116, -5 or the block-map check's error.
inode_record* e4_inode_get(superblock_record* sb, u32 ino);
void e4_inode_flags_to_vfs(inode_record* inode);
void e4_inode_flags_from_vfs(e4_inode_mem* ei);
int e4_inode_to_disk(journal2_handle* h, inode_record* inode, e4_inode_location* loc);
int e4_inode_write_prepare(journal2_handle* h, inode_record* inode, e4_inode_location* loc);
int e4_inode_mark_dirty(journal2_handle* h, inode_record* inode);
void e4_inode_dirtied(inode_record* inode, u32 flags);
int e4_inode_write(inode_record* inode, int sync);
int e4_attr_fetch(mount_record* mnt, direntry* entry, kernel_stat_record* stat);

// Mapping requests (e4_blocks_map). Result flags share the buffer state word's positions.
constexpr u32 e4_map_mapped = 0x20;
constexpr u32 e4_map_new = 0x40;
constexpr u32 e4_map_boundary = 0x400;
constexpr u32 e4_map_unwritten = 0x1000;
constexpr u32 e4_map_uninit = 0x800000;
constexpr u32 e4_map_from_cluster = 0x1000000;
constexpr u32 e4_map_result_flags = e4_map_mapped | e4_map_new | e4_map_boundary | e4_map_unwritten |
                                    e4_map_uninit | e4_map_from_cluster;
// Mapping flags.
constexpr u32 e4_get_create = 0x1;
constexpr u32 e4_get_unwritten_ext = 0x2;
constexpr u32 e4_get_delalloc_reserved = 0x4;
constexpr u32 e4_get_io_prepare = 0x8;
constexpr u32 e4_get_prealloc = 0x80;

struct e4_map_request {
    u64 physical;
    u32 logical;
    u32 length;
    u32 flags;
};

int e4_blocks_map(journal2_handle* h, inode_record* inode, e4_map_request* map, u32 flags);
int e4_block_range_check(inode_record* inode, e4_map_request* map);
block_buffer* e4_block_get(journal2_handle* h, inode_record* inode, u32 block, int create, int* err);
block_buffer* e4_block_read(journal2_handle* h, inode_record* inode, u32 block, int create, int* err);
int e4_block_map_cb(inode_record* inode, u64 block, block_buffer* result, int create);
int e4_block_map_cb_unwritten(inode_record* inode, u64 block, block_buffer* result, int create);
int e4_block_map_cb_noalloc(inode_record* inode, u64 block, block_buffer* result, int create);
int e4_block_map_cb_core(inode_record* inode, u64 block, block_buffer* result, u32 flags);
s32 e4_meta_credits(inode_record* inode, u32 blocks, int chunk);
s32 e4_chunk_credits(inode_record* inode, u32 blocks);
s32 e4_page_credits(inode_record* inode);

// The indirect map.
int e4_ind_blocks_map(journal2_handle* h, inode_record* inode, e4_map_request* map, u32 flags);
u32 e4_ind_block_path_compute(inode_record* inode, u32 block, u32 offsets[4], u32* boundary);
u32 e4_ind_block_path_compute_bits(u32 block_bits, u32 block, u32 offsets[4], u32* boundary);
u32 e4_ind_meta_amount(inode_record* inode, u64 block);
s32 e4_ind_credits(inode_record* inode, u32 blocks, int chunk);
void e4_ind_size_truncate(inode_record* inode);
s32 e4_truncate_credits(inode_record* inode);

// The extent tree's read side.
int e4_ext_blocks_map(journal2_handle* h, inode_record* inode, e4_map_request* map, u32 flags);
s32 e4_ext_index_credits(inode_record* inode, u32 blocks, int chunk);
int e4_ext_inode_check(inode_record* inode);
int e4_ext_root_setup(journal2_handle* h, inode_record* inode);

// Truncation, attributes and eviction.
int e4_truncate_allowed(inode_record* inode);
// 0, or the error that stopped the removal of the blocks past the size.
int e4_size_truncate(inode_record* inode);
int e4_truncate_restart(journal2_handle* h, inode_record* inode, s32 credits);
int e4_hole_punch(open_file* file, s64 offset, s64 length);
int e4_attr_change(direntry* entry, attr_change_request* request);
void e4_inode_evict(inode_record* inode);
// Zeroes the rest of the block holding byte `offset` (nothing when it starts a block).
int e4_block_tail_zero(journal2_handle* h, inode_record* inode, s64 offset);

// The orphan list: the on-disk chain from the superblock's last-orphan field through the
// inodes' deletion-time words, newest first, mirrored by the in-memory list.
int e4_orphan_list_insert(journal2_handle* h, inode_record* inode);
int e4_orphan_list_remove(journal2_handle* h, inode_record* inode);
// The mount's orphan walk: truncates linked orphans, lets unlinked ones be freed.
void e4_orphans_recover(e4_fs_info* fs);

}  // namespace kern
