#pragma once
// ext4 block and inode allocation as the rest of the file system calls it: the allocation
// request, the multi-block allocator's entries (inside the caller's handle; freed blocks come
// back only once the freeing transaction is on disk), and the inode-bitmap side of inode
// allocation and freeing.
#include "ext4/mount/e4_fs.h"

namespace kern {

// Allocation flags: metadata blocks carry no data bit.
constexpr u32 e4_alloc_metadata = 0;
// Request hint bits (e4_alloc_request::flags; other bits pass through).
enum e4_mb_flags : u32 {
    mb_merge = 0x0001,              // at the goal, accept a shorter extent
    mb_first = 0x0008,              // take the first extent found
    mb_data = 0x0020,               // file data: normalised and preallocated
    mb_no_prealloc = 0x0040,        // no normalisation or preallocation
    mb_group_alloc = 0x0080,        // served from this CPU's locality group (its mutex held)
    mb_goal_only = 0x0100,          // only the goal is tried
    mb_try_goal = 0x0200,           // the goal extent is tried first
    mb_delalloc_reserved = 0x0400,  // the space was claimed by delayed allocation
    mb_stream = 0x0800,             // from the last stream position
    mb_use_root_blocks = 0x1000,    // the root-reserved space may be used
};
// (e4_alloc_use_reserved of e4_fs.h is mb_use_root_blocks.)

// Freeing flags beyond e4_free_metadata, e4_free_forget and e4_free_validated (e4_inode_env.h).
constexpr u32 e4_free_no_quota_update = 0x08;   // kept for callers; the caller accounts the inode
constexpr u32 e4_free_keep_first_cluster = 0x10;  // a partial first cluster is not freed
constexpr u32 e4_free_keep_last_cluster = 0x20;   // a partial last cluster is not freed

// The range [*block, *block + *count) made whole clusters of `r` blocks: widened to them, or
// narrowed by a partial first or last cluster the flags keep. False when nothing is left.
inline bool e4_cluster_span(u32 r, u64* block, u32* count, u32 flags) {
    if (u32 o = u32(*block & (r - 1))) {
        if (flags & e4_free_keep_first_cluster) {
            if (*count <= r - o)
                return false;
            *block += r - o;
            *count -= r - o;
        } else {
            *block -= o;
            *count += o;
        }
    }
    if (u32 o = *count & (r - 1)) {
        if (flags & e4_free_keep_last_cluster) {
            if (*count <= o)
                return false;
            *count -= o;
        } else {
            *count += r - o;
        }
    }
    return true;
}

struct e4_alloc_request {
    inode_record* inode;  // the inode the blocks are for (an ext4 inode)
    u64 goal;             // preferred physical block (0: the first data block)
    u32 length;           // wanted blocks; on return the blocks allocated
    u32 flags;
    u32 logical;          // the file block the first one will map
    // The nearest mapped neighbours (physical 0: none).
    u32 left_logical, right_logical;
    u64 left_physical, right_physical;
};

// Allocates up to `length` contiguous blocks inside the handle: the first block, 0 with *err
// set (-28 no space, -5, -30, -12 or the journal's error) and the length 0. The caller charges
// the inode's block count.
u64 e4_alloc_blocks(journal2_handle* h, e4_alloc_request* req, int* err);
// Frees `count` blocks from `block` (data space). With a journal (and the inode's data not in
// write-back mode) they are held out of use until the handle's transaction commits; without
// one they are free at once. 0 or an error (reported). The caller accounts the inode.
int e4_blocks_free(journal2_handle* h, inode_record* inode, u64 block, u32 count, u32 flags);
// New metadata blocks for the inode near the goal: the first, 0 with *err on failure.
u64 e4_metadata_blocks_new(journal2_handle* h, inode_record* inode, u64 goal, u32 flags, u32* count, int* err);
// Drops every preallocation of a regular file (truncate, last writer's release, eviction).
void e4_discard_inode_prealloc(inode_record* inode);

// Blocks of a grown group handed to the allocator (marked in use until now): 0, -22, -5.
int e4_group_blocks_add(journal2_handle* h, superblock_record* sb, u64 block, u32 count);
// Discards the free runs of at least `minlen` bytes inside [start, start + length) bytes;
// length becomes the bytes trimmed. 0, -22, -512 (killed) or -5.
struct e4_trim_range {
    u64 start;
    u64 length;
    u64 minlen;
};
int e4_trim(superblock_record* sb, e4_trim_range* range);

// The allocator's mount-time set-up and unmount-time release.
int e4_allocator_setup(superblock_record* sb, bool recovery);
void e4_allocator_release(superblock_record* sb);
inline int e4_alloc_setup(superblock_record* sb) { return e4_allocator_setup(sb, false); }
inline int e4_alloc_teardown(superblock_record* sb) {
    e4_allocator_release(sb);
    return 0;
}

// Inode-bitmap side of inode allocation: claims a free inode in the group chosen for a child
// of `dir_group` (parent inode `parent_ino`, its last allocation group `*last_group`), updates
// the descriptor, the flexible group and the counters inside the handle. The inode number, or
// a negative error (-28 none free, -5).
s64 e4_inode_bits_alloc(journal2_handle* h, e4_fs_info* fs, u32 dir_group, u32 parent_ino, s32* last_group,
                        bool is_dir, u32 goal_ino, const char* name, u32 name_len, bool top_dir);
// Frees an inode's bit and counts; 0, or -5 with a report (the bit was already clear).
int e4_inode_bits_free(journal2_handle* h, e4_fs_info* fs, u32 ino, bool is_dir);
// Group choice for a new directory (0 with *group, or -1).
int e4_group_pick_orlov(e4_fs_info* fs, u32 parent_group, bool parent_is_top, s32 last_group, u32* group,
                        const char* name, u32 name_len);

// A new inode for a child of `dir` (held, locked as new): `goal` a preferred inode number or
// 0, `owner` a user and group pair or null. An error value: -1 for a missing or deleted
// directory, -12, -28, -5 or the journal's error.
inode_record* e4_inode_new(journal2_handle* h, inode_record* dir, u16 mode, const char* name, u32 goal, const u32* owner);
// Gives an unused inode's number back (the caller dropped its blocks and attributes).
void e4_inode_free(journal2_handle* h, inode_record* inode);
// The block an inode's next allocation should start from.
u64 e4_inode_goal_block(inode_record* inode);

}  // namespace kern
