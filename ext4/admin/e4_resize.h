#pragma once
// Growing a mounted ext4 volume: finishing the last group, adding one group that user space
// describes, and growing to a block count in batches of up to one flexible group. New
// descriptor blocks come out of the reserved descriptor blocks the resize inode holds; every
// changed superblock and descriptor block is copied to the backup groups afterwards.
#include "base/types.h"
#include "ext4/inode/e4_handle.h"
#include "extfs/shared/ext_disk.h"

namespace kern {

struct superblock_record;
struct inode_record;
struct block_buffer;

// What user space describes of a new group (36 bytes in the i386 layout, native order); the
// computed free block count follows.
struct e4_new_group {
    u32 group;
    u64 block_bitmap;
    u64 inode_bitmap;
    u64 inode_table;
    u32 blocks_count;
    u16 reserved_blocks;
    u16 unused;
    u32 free_blocks_count;
};
constexpr u32 e4_new_group_user_size = 36;
static_assert(offsetof(e4_new_group, free_blocks_count) == e4_new_group_user_size);

// Groups added under one journal handle, with their descriptor flags.
struct e4_new_flex_batch {
    u32 count;
    e4_new_group* groups;
    u16* flags;
};
constexpr u32 e4_flex_batch_max = 0xFFFFFFFFu / 12 - 1;

// One resize at a time: 0, -1 (no privilege, or the volume has recorded errors), -16.
int e4_resize_start(superblock_record* sb);
void e4_resize_finish(superblock_record* sb);

// 0 or -1, -22, -28, -95, a journal error.
int e4_resize_group_extend(superblock_record* sb, e4_disk_superblock* d, u64 new_blocks_count);
// 0 or -1, -22, -5, -12, -27, -95, a journal error; fills in the free block count.
int e4_resize_group_add(superblock_record* sb, e4_new_group* input);
// 0 or -1, -22, -28, -12, -95, a journal error.
int e4_resize_to_size(superblock_record* sb, u64 new_blocks_count);

// Copies `size` bytes to block `offset` of every backup group (the rest of the block zeroed).
// A failure is reported and marks the volume not clean; the resize stands.
void e4_resize_backups_update(superblock_record* sb, u64 offset, const void* data, u32 size);
// 0 while the handle has `needed` credits; else extends it (or restarts it) by 64.
int e4_resize_credits_extend(journal2_handle* h, s32 needed);

// The steps, for the operations above and their tests.
int e4_resize_extend_nocheck(superblock_record* sb, u64 old_count, u64 added);
int e4_resize_flex_group_add(superblock_record* sb, inode_record* resize_inode, e4_new_flex_batch* batch);
block_buffer* e4_resize_clean_block(journal2_handle* h, superblock_record* sb, u64 block);
int e4_resize_flexbg_bitmap_set(journal2_handle* h, superblock_record* sb, e4_new_flex_batch* batch);
int e4_resize_descs_add(journal2_handle* h, superblock_record* sb, inode_record* resize_inode,
                        e4_new_flex_batch* batch);
// The number of backup groups below `end_group` that `primary` (a reserved descriptor
// block) lists in order, or -22 (a wrong entry), -27 (more than fit).
int e4_resize_reserved_gdt_check(superblock_record* sb, u32 end_group, block_buffer* primary);

// Metadata blocks (superblock copy, descriptor and reserved blocks) at a group's start.
u32 e4_resize_group_overhead(superblock_record* sb, u32 group);

}  // namespace kern
