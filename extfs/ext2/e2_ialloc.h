#pragma once
// ext2 inode allocation: the choice of a block group for a new inode and the work on the
// inode bitmaps (set bit = inode in use) and descriptor counts.
//
// Directories spread over the groups (Orlov's rule: top-level directories to a random group
// with room, the others near their parent until that group's debt grows), other inodes stay
// near their parent.
#include "extfs/ext2/e2_fs.h"

namespace kern {

struct block_buffer;

// Orlov constants: a unit of debt stands for 256 blocks or 64 inodes; debts stop at 255.
constexpr u32 e2_orlov_block_cost = 256;
constexpr u32 e2_orlov_inode_cost = 64;
constexpr u32 e2_orlov_max_debt = 255;

// Inode flags a new inode takes from its directory.
constexpr u32 e2_iflags_dir_inherit = 0x1C6CF;
constexpr u32 e2_iflags_reg_inherit = 0xC6CF;
constexpr u32 e2_iflags_other_inherit = 0xC0;

block_buffer* e2_inode_bitmap_read(e2_fs_info* fs, u32 group);

// Group choices: the group, or -28.
int e2_find_group_orlov(e2_fs_info* fs, u32 parent_group, bool top_level);
int e2_find_group_dir_old(e2_fs_info* fs);
int e2_find_group_other(e2_fs_info* fs, u32 parent_group, u32 parent_inode);
// The group choice for a new inode of the mode (directories per the mount's placement
// option): the group, or -28.
int e2_inode_group_choose(e2_fs_info* fs, u16 mode, u32 parent_group, u32 parent_inode, bool parent_is_top);

// Takes a free inode number starting from `group`, with the bitmap, the descriptor, the debts
// and the counters updated: the number (and its group), or -28 / -5.
s64 e2_inode_number_take(e2_fs_info* fs, u32 group, bool dir, u32* group_out);
// Gives an inode number back (its bitmap bit and the descriptor counts).
void e2_inode_number_free(e2_fs_info* fs, u32 ino, bool dir);

}  // namespace kern
