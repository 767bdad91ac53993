#pragma once
// Copies of attributes and size between inodes, for file systems stacked on others.

namespace kern {

struct inode_record;

// Mode, owners, device number, the three times, block bits, flags and link count.
void inode_attributes_copy(inode_record* dst, const inode_record* src);
// Size (read consistently) and block count.
void inode_size_copy(inode_record* dst, inode_record* src);

}  // namespace kern
