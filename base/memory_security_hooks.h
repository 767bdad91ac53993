#pragma once
// Security hooks of the in-memory file system, all allowing: no security module supplies
// attributes for new inodes (-95), so none are stored.
#include "base/types.h"

namespace kern {

struct inode_record;
struct xattr_init_entry;

using xattr_init_fn = int (*)(inode_record* inode, const xattr_init_entry* entries, void* data);
inline int sechook_new_inode_xattr(inode_record*, inode_record*, xattr_init_fn, void*) { return -95; }

}  // namespace kern
