#pragma once
// Growing a mounted ext3 volume: finishing the last, partial group, and adding whole groups
// one at a time (a descriptor slot in the last descriptor block, or a reserved descriptor
// block that the resize inode holds).
#include "extfs/ext3/e3_fs.h"
#include "extfs/shared/ext_backup_walk.h"
#include "vfs/block/block_buffer.h"

namespace kern {

struct superblock_record;

// What user space describes of a new group (24 bytes, native order); the computed free
// block count follows.
struct e3_new_group {
    u32 group;
    u32 block_bitmap;
    u32 inode_bitmap;
    u32 inode_table;
    u32 blocks_count;
    u16 reserved_blocks;
    u16 unused;
    u32 free_blocks_count;
};
constexpr u32 e3_new_group_user_size = 24;
static_assert(offsetof(e3_new_group, free_blocks_count) == e3_new_group_user_size);

// 0 or -1, -22, -16, -5, -12, -27, a journal error.
int e3_resize_group_add(superblock_record* sb, e3_new_group* input);
// 0 or -22, -16, -1, -28, a journal error.
int e3_resize_group_extend(superblock_record* sb, e4_disk_superblock* d, u32 new_blocks_count);
// Copies `size` bytes to block `offset` of every backup group (the rest zeroed). Failures
// are reported and force a check at the next mount.
void e3_resize_backups_update(superblock_record* sb, u32 offset, const void* data, u32 size);
// A zeroed, write-accessed, up-to-date buffer of `block`, or an error value.
block_buffer* e3_resize_clean_block(journal1_handle* h, superblock_record* sb, u32 block);
// Tops the handle up when fewer than `threshold` credits remain (restarting it when it cannot
// grow, then taking write access to `b` again).
int e3_resize_credits_extend(journal1_handle* h, s32 threshold, block_buffer* b);
inline void e3_buffer_put_checked2(block_buffer* b) {
    if (b)
        buffer_release(b);
}

}  // namespace kern
