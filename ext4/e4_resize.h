#pragma once
// Growing a mounted ext4 volume: completing the last group, adding one group the caller
// describes, and growing to a new block count. Callers bracket every step between
// e4_resize_start and e4_resize_finish, which let one resize run at a time.
#include "base/types.h"
#include "extfs/ext_disk.h"

namespace kern {

struct superblock_record;

// One group being added. The caller's record is everything before free_blocks_count (36
// bytes, 64-bit fields on 4-byte boundaries as the caller lays them out); the free count is
// computed here.
struct e4_new_group {
    u32 group;
    u64 block_bitmap;
    u64 inode_bitmap;
    u64 inode_table;
    u32 blocks_count;
    u16 reserved_blocks;
    u16 unused;
    u32 free_blocks_count;
} __attribute__((packed, aligned(4)));
constexpr u32 e4_new_group_user_size = 36;
static_assert(offsetof(e4_new_group, block_bitmap) == 4 && offsetof(e4_new_group, inode_table) == 20);
static_assert(offsetof(e4_new_group, free_blocks_count) == e4_new_group_user_size && sizeof(e4_new_group) == 40);

// 0, -1 without the capability or on a volume with recorded errors, -16 while another runs.
int e4_resize_start(superblock_record* sb);
void e4_resize_finish(superblock_record* sb);
// 0 or a negative error.
int e4_resize_group_extend(superblock_record* sb, e4_disk_superblock* disk, u64 new_blocks_count);
int e4_resize_group_add(superblock_record* sb, e4_new_group* input);
int e4_resize_to_size(superblock_record* sb, u64 new_blocks_count);

}  // namespace kern
