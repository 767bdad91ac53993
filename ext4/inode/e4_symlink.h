#pragma once
// Fast symbolic links: the text (under 60 bytes) is the inode's block map itself.
#include "vfs/objects/inode.h"

namespace kern {

struct direntry;

// Hands the text in the map words to the path walk; no block is read, no cookie returned.
void* e4_symlink_fast_follow(direntry* entry, void* state);
extern const inode_ops e4_fast_symlink_inode_ops;

}  // namespace kern
