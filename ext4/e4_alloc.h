#pragma once
// ext4 block and inode allocation as the rest of the file system calls it: the allocation
// request, the block allocator (first fit from the goal through the group bitmaps, inside the
// caller's handle; freed blocks come back only once the freeing transaction is on disk), and
// the inode-bitmap side of inode allocation and freeing.
#include "ext4/e4_fs.h"

namespace kern {

// Allocation flags.
constexpr u32 e4_alloc_metadata = 0x20;  // for metadata blocks (no preallocation)
// e4_alloc_use_reserved (0x1000, e4_fs.h): may dip into the root-reserved blocks.

struct e4_alloc_request {
    inode_record* inode;  // or null for blocks no inode owns
    u64 goal;             // 0: the inode's goal, else the group of the goal first
    u32 length;           // wanted blocks; on return the blocks allocated
    u32 flags;
    u32 logical;          // the file block the first one will map
};

// Allocates up to `length` contiguous blocks: the first block, 0 with *err set (-28 no space,
// -5, -30 or the journal's error).
u64 e4_alloc_blocks(journal2_handle* h, e4_alloc_request* req, int* err);
// Frees `count` blocks from `block` (they must be data space); the bitmap bits clear once the
// handle's transaction commits (at once without a journal). 0 or an error.
int e4_blocks_free(journal2_handle* h, inode_record* inode, u64 block, u32 count, u32 flags);
// New metadata blocks for the inode near the goal: the first, 0 with *err on failure.
u64 e4_metadata_blocks_new(journal2_handle* h, inode_record* inode, u64 goal, u32 flags, u32* count, int* err);

// The allocator's mount-time set-up and unmount-time release.
int e4_allocator_setup(superblock_record* sb, bool recovery);
void e4_allocator_release(superblock_record* sb);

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
