#pragma once
// The multi-block allocator's records: per group the buddy picture of its free space (a copy
// of the block bitmap with preallocated and not-yet-committed freed clusters marked in use,
// and one block of orders 1 .. b+1 recording free space as maximal aligned power-of-two
// chunks), the request context, preallocations, freed extents waiting for their commit and
// the per-mount tables and tunables.
//
//   e4_fs_info.mb -> e4_mb_state { orders, tunables, stream position, statistics,
//       locality groups[cpus], table[desc block] -> e4_mb_group_info*[descs per block] }
//   e4_mb_group_info { counts, counters[order], freed tree, preallocation list,
//       bitmap copy, buddy block }
#include "base/lib/list.h"
#include "base/lib/rbtree.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "ext4/alloc/e4_alloc.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_inode_env.h"
#include "sched/waits/mutex.h"

namespace kern {

struct inode_record;

constexpr u32 e4_mb_max_orders = 18;  // block-size bits (up to 16) + 2
constexpr u32 e4_mb_need_init = 0x1;  // state bits of e4_mb_group_info
constexpr u32 e4_mb_trimmed = 0x2;
constexpr u32 e4_mb_lg_lists = 10;

struct e4_mb_group_info {
    u32 state;              // e4_mb_need_init, e4_mb_trimmed (atomic)
    rbtree_root freed_root;  // e4_mb_freed_extent by start
    s32 first_free;
    s32 free;
    s32 fragments;
    s32 largest_order;  // -1: none
    list_node prealloc_list;  // e4_mb_prealloc::group_link, under the group lock
    u8* bitmap;  // in-core bitmap copy (block size bytes)
    u8* buddy;   // orders 1 .. b+1 (block size bytes)
    s32 counters[e4_mb_max_orders];
};

// A loaded group (its copies exist and are current).
struct e4_mb_buddy_handle {
    u8* buddy;
    u8* bitmap;
    e4_mb_group_info* info;
    superblock_record* sb;
    e4_fs_info* fs;
    u16 block_bits;
    u32 group;
};

struct e4_mb_extent {
    u32 logical;
    s32 start;  // cluster in the group
    u32 group;
    s32 len;  // clusters
};

struct e4_mb_locality_group;

struct e4_mb_prealloc {
    list_node owner_link;  // the inode's list, or one of a locality group's lists
    list_node group_link;  // the group's list
    list_node tmp_link;    // while being discarded
    spinlock lock;
    s32 count;  // atomic
    u32 deleted;
    u64 physical;
    u32 logical;
    s32 len;
    s32 free;
    u16 kind;  // 0 inode, 1 locality group
    spinlock* owner_lock;
    inode_record* inode;
    e4_mb_locality_group* lg;
};
constexpr u16 e4_pa_inode = 0;
constexpr u16 e4_pa_group = 1;

struct e4_mb_locality_group {
    sleeping_mutex mutex;
    list_node lists[e4_mb_lg_lists];
    spinlock list_lock;
};

// Context status and criterion values.
constexpr u8 e4_ac_continue = 1, e4_ac_found = 2, e4_ac_break = 3;
constexpr u8 e4_ac_op_regular = 1, e4_ac_op_prealloc = 2;

struct e4_mb_context {
    inode_record* inode;
    superblock_record* sb;
    e4_fs_info* fs;
    e4_mb_extent requested, goal, best, final;
    u16 groups_scanned, found;
    u16 tail, split_order;
    u32 flags;
    u8 status, criterion, order, op;
    u32 left_logical, right_logical;
    u64 left_physical, right_physical;
    e4_mb_prealloc* pa;
    e4_mb_locality_group* lg;
};

// A freed range waiting for its transaction's commit.
struct e4_mb_freed_extent {
    e4_journal_callback_entry cb;
    rbtree_node node;
    u32 group;
    s32 start;
    s32 count;
    u32 tid;
    journal2_journal* journal;
};

struct e4_mb_state {
    u16 offsets[e4_mb_max_orders];
    u32 maxs[e4_mb_max_orders];
    u32 orders;  // block-size bits + 2
    // Tunables.
    u32 stream_request, max_to_scan, min_to_scan, stats, order2_reqs, group_prealloc;
    // Stream position (metadata lock).
    u32 last_group;
    s32 last_start;
    // Statistics (atomic).
    u32 st_reqs, st_success, st_allocated, st_ex_scanned, st_goals, st_breaks, st_2orders, st_lost_chunks,
        st_preallocated, st_discarded;
    spinlock stat_lock;
    u32 buddies_generated;
    u64 generation_time;
    sleeping_mutex init_mutex;  // group initialisation
    e4_mb_locality_group* lgs;
    u32 lg_count;
    e4_mb_group_info*** table;
    u32 table_size;
};

inline e4_mb_state* e4_mb(e4_fs_info* fs) { return fs->mb; }
inline e4_mb_group_info* e4_mb_group(e4_fs_info* fs, u32 group) {
    return fs->mb->table[group >> fs->descs_per_block_bits][group & (fs->descs_per_block - 1)];
}

// Bits of the copies (byte-addressed, bit i of byte i/8).
inline bool e4_mb_test(const u8* map, u32 bit) { return map[bit >> 3] & (1u << (bit & 7)); }
inline void e4_mb_set(u8* map, u32 bit) { map[bit >> 3] |= u8(1u << (bit & 7)); }
inline void e4_mb_clear(u8* map, u32 bit) { map[bit >> 3] &= u8(~(1u << (bit & 7))); }
void e4_bits_set(u8* map, u32 first, u32 count);
void e4_mb_bits_clear(u8* map, u32 first, u32 count);
u32 e4_mb_next_zero(const u8* map, u32 size, u32 from);
u32 e4_mb_next_set(const u8* map, u32 size, u32 from);

// Buddy operations (group lock held for find, mark and free).
void e4_mb_orders_setup(e4_mb_state* mb, u32 block_bits);
void e4_mb_buddy_generate(e4_fs_info* fs, u8* buddy, const u8* bitmap, u32 group, e4_mb_group_info* info);
u8* e4_mb_buddy_find(e4_mb_buddy_handle* b, u32 order, u32* max);
u32 e4_mb_order_for_block(e4_mb_buddy_handle* b, u32 cluster);
s32 e4_mb_extent_find(e4_mb_buddy_handle* b, u32 cluster, s32 needed, e4_mb_extent* ex);
u32 e4_mb_buddy_mark_used(e4_mb_buddy_handle* b, e4_mb_extent* ex);
// Gives back the clusters of [first, first + count) still marked in use; each already free one
// is reported. The number given back.
s32 e4_mb_buddy_free(inode_record* inode, e4_mb_buddy_handle* b, u32 first, s32 count);
int e4_mb_buddy_load(superblock_record* sb, u32 group, e4_mb_buddy_handle* b);
void e4_mb_buddy_unload(e4_mb_buddy_handle* b);
int e4_mb_group_init(superblock_record* sb, u32 group);
void e4_mb_prealloc_bits_mark(e4_fs_info* fs, u8* bitmap, u32 group);

// The search.
int e4_mb_allocator_run(e4_mb_context* ac);
void e4_mb_best_use(e4_mb_context* ac, e4_mb_buddy_handle* b);
int e4_mb_group_good_prep(e4_mb_context* ac, u32 group, int cr);
u32 e4_mb_request_order(e4_mb_state* mb, s32 goal_len);

// Requests.
int e4_mb_context_init(e4_mb_context* ac, e4_alloc_request* req);
void e4_mb_request_normalize(e4_mb_context* ac, e4_alloc_request* req);
int e4_mb_mark_disk_used(e4_mb_context* ac, journal2_handle* h, u32 reserved);
int e4_mb_context_release(e4_mb_context* ac);
// The normalised preallocation window for a request ending at `size` bytes (window start and
// length in blocks).
void e4_mb_window(u64 size, u32 logical, u32 len, u32 block_bits, u64* start, u64* length);

// Preallocations.
int e4_mb_use_prealloc(e4_mb_context* ac);
void e4_mb_use_inode_prealloc(e4_mb_context* ac, e4_mb_prealloc* pa);
int e4_mb_inode_prealloc_new(e4_mb_context* ac);
int e4_mb_group_prealloc_new(e4_mb_context* ac);
void e4_mb_prealloc_add_trim(e4_mb_context* ac, e4_mb_prealloc* pa);
void e4_mb_prealloc_put(e4_mb_context* ac, e4_mb_prealloc* pa);
void e4_mb_group_prealloc_discard(e4_fs_info* fs, e4_mb_locality_group* lg, u32 order, u32 count);
int e4_mb_group_prealloc_release(e4_mb_buddy_handle* b, e4_mb_prealloc* pa);
int e4_mb_inode_prealloc_release(e4_mb_buddy_handle* b, block_buffer* bitmap, e4_mb_prealloc* pa);
u32 e4_mb_group_prealloc_drain(superblock_record* sb, u32 group, u32 needed);
void e4_mb_group_of_block(e4_fs_info* fs, u64 block, u32* group, s32* offset);

// Freeing and trimming.
int e4_mb_freed_track(journal2_handle* h, e4_mb_buddy_handle* b, e4_mb_freed_extent* fe);

// Set-up.
int e4_mb_group_info_add(superblock_record* sb, u32 group, e4_disk_group_desc* d);
// One statistics line of a group (the header first for group 0) into `out`; its length.
u32 e4_mb_group_line(superblock_record* sb, u32 group, char* out, u32 size);

}  // namespace kern
