#pragma once
// ext2 inodes on disk: finding an inode's bytes in its table block, and following its block
// map to the device blocks of a file block.
#include "extfs/ext2/e2_fs.h"

namespace kern {

struct block_buffer;

// The on-disk inode inside its table block's buffer (referenced through *buffer): an error
// value of -22 for a number that names no inode (reported), -5 when the block cannot be read.
e4_disk_inode* e2_inode_raw_get(e2_fs_info* fs, u32 ino, block_buffer** buffer);

// Follows the 15-word block map to logical block `block`: the number of blocks mapped
// contiguously from *first (at most `max`, never past the end of the last level's block),
// 0 for a hole, -5 when an indirect block cannot be read or a pointer leaves the volume
// (reported).
int e2_map_lookup(e2_fs_info* fs, const u32* map, u32 block, u32 max, u32* first);

}  // namespace kern
