#pragma once
// Access-control lists of in-memory inodes (file systems that keep their inodes only in memory
// and set the superblock's POSIX-ACL flag). Least form (memfs_acl_least.cpp) until lists
// exist: no lists are kept, and a new inode gets the creation mask the path layer left to it.
#include "base/types.h"

namespace kern {

struct inode_record;

int memfs_acl_inherit(inode_record* inode, inode_record* dir);
int memfs_acl_mode_apply(inode_record* inode);

}  // namespace kern
