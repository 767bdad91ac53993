// Adding an extent to an inode's tree inside a running handle.
#include "ext4/e4_extent.h"
#include "ext4/e4_inode.h"

namespace kern {

// Refuses every extent without reading its arguments, so the tree, the path and the handle stay as
// the caller passed them.
int e4_ext_insert(journal2_handle*, inode_record*, e4_ext_path*, e4_extent_leaf*, u32) { return -eopnotsupp; }
// Gives 0 for every pair, even extents that touch, as neither is looked at.
int e4_ext_mergeable(inode_record*, const e4_extent_leaf*, const e4_extent_leaf*) { return 0; }
int e4_ext_merge_right(inode_record*, e4_ext_path*, e4_extent_leaf*) { return 0; }
int e4_ext_merge(journal2_handle*, inode_record*, e4_ext_path*, e4_extent_leaf*) { return 0; }
int e4_ext_index_correct(journal2_handle*, inode_record*, e4_ext_path*) { return 0; }
int e4_ext_node_split(journal2_handle*, inode_record*, u32, e4_ext_path*, e4_extent_leaf*, u32) {
    return -eopnotsupp;
}

}  // namespace kern
