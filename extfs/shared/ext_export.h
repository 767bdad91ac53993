#pragma once
// The inode a file handle names, for every ext volume type: the number must lie in the
// files' range (the root, or from the first non-reserved inode to the inode count) before
// anything is read, and a generation other than 0 must match the inode's.
#include "base/types.h"

namespace kern {

struct inode_record;
struct superblock_record;

using ext_inode_read_fn = inode_record* (*)(superblock_record* sb, u32 ino);

// The held inode, -116 for a number outside the range or a changed generation, or the
// read's own error.
inode_record* ext_export_inode_get(superblock_record* sb, u64 ino, u32 generation, u32 first_inode,
                                   u32 inodes_count, ext_inode_read_fn read);

}  // namespace kern
