#pragma once
// Online defragmentation: the block mappings of a range of a file are exchanged with those of
// a donor file at the same logical blocks (the donor being preallocated contiguously by the
// defragmenting tool); data only in the page cache follows through the page write path.
#include "base/types.h"
#include "ext4/extents/e4_extent.h"
#include "ext4/journal2/journal2.h"

namespace kern {

struct open_file;
struct inode_record;

// Moves [start, start + length) of `target` into the donor's blocks at the same offsets;
// `moved` grows by the blocks exchanged (also on a failure part-way). 0 or -9 (descriptors
// not open as needed), -1, -22, -95, -5, -12, -61, a journal error.
int e4_defrag_move(open_file* target, open_file* donor, u64 target_start, u64 donor_start, u64 length, u64* moved);

// The data-mapping semaphores of both inodes for writing, the lower address first (one inode
// is locked once); released in any order.
void e4_defrag_lock_pair(inode_record* a, inode_record* b);
void e4_defrag_unlock_pair(inode_record* a, inode_record* b);

// Exchanges the mappings of [first, first + count): the blocks exchanged (*err set on a
// failure part-way).
u32 e4_defrag_replace_branches(journal2_handle* h, inode_record* target, inode_record* donor, u32 first, u32 count,
                               int* err);
// Puts `ext` (its physical start, length and state) at *offset inside the leaf the path
// found, which must cover it; advances *offset past it. 0 or -5, -12, -28, a journal error.
int e4_defrag_replace_leaf(journal2_handle* h, inode_record* inode, e4_ext_path* path, const e4_extent_leaf* ext,
                           u32* offset);
// The destination takes the source's unwritten state.
void e4_defrag_extent_copy_flags(const e4_extent_leaf* source, e4_extent_leaf* destination);
// Steps the path's leaf entry to the next extent of the file: 0, 1 when it was the last,
// -5, -61 (an empty leaf).
int e4_defrag_next_extent(inode_record* inode, e4_ext_path* path);

}  // namespace kern
