#pragma once
// The checks of a new group that user space describes for an online resize: whether it is
// the next group, fits the geometry and holds its bitmaps and inode table where nothing else
// is. Shared by the ext3 and ext4 resize code.
#include "base/types.h"

namespace kern {

struct ext_new_group_layout {
    u32 group, next_group;  // the group described, and the one the volume expects
    u64 start;              // the group's first block: the current block count
    bool start_aligned;     // the current block count ends a group
    u32 blocks, per_group, reserved_blocks;
    u32 overhead;           // superblock copy, descriptor and reserved blocks at the start
    u32 itable_blocks;
    u64 block_bitmap, inode_bitmap, inode_table;
};

// The first problem found (a text for the warning), or null with *free set to the group's
// free blocks. `readable` tells whether the group's last block can be read.
template <typename Readable>
const char* ext_new_group_problem(const ext_new_group_layout& l, Readable readable, u32* free) {
    s64 left = s64(l.blocks) - 2 - l.overhead - l.itable_blocks;
    u64 end = l.start + l.blocks;  // exclusive
    u64 itend = l.inode_table + l.itable_blocks - 1;
    u64 meta_end = l.start + l.overhead;
    auto inside = [&](u64 b) { return b >= l.start && b < end; };
    auto in_table = [&](u64 b) { return b >= l.inode_table && b <= itend; };
    if (l.group != l.next_group)
        return "group is not the next one";
    if (!l.start_aligned)
        return "last group not full";
    if (l.blocks == 0 || l.blocks > l.per_group)
        return "bad blocks count";
    if (l.reserved_blocks > l.blocks / 5)
        return "reserved blocks too high";
    if (left < 0)
        return "bad blocks count";
    if (!readable(end - 1))
        return "cannot read last block";
    if (!inside(l.block_bitmap))
        return "block bitmap not in group";
    if (!inside(l.inode_bitmap))
        return "inode bitmap not in group";
    if (!inside(l.inode_table) || !inside(itend))
        return "inode table not in group";
    if (l.block_bitmap == l.inode_bitmap)
        return "block bitmap same as inode bitmap";
    if (in_table(l.block_bitmap))
        return "block bitmap in inode table";
    if (in_table(l.inode_bitmap))
        return "inode bitmap in inode table";
    if (l.block_bitmap < meta_end)
        return "block bitmap in backup area";
    if (l.inode_bitmap < meta_end)
        return "inode bitmap in backup area";
    if (l.inode_table < meta_end)
        return "inode table in backup area";
    *free = u32(left);
    return nullptr;
}

}  // namespace kern
