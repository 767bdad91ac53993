// Least access-control lists of in-memory inodes: none, so a new inode's mode loses the
// creation mask (which the path layer skips on file systems that keep lists).
#include "extfs/memfs_acl.h"

#include "vfs/objects/fs_context.h"
#include "vfs/objects/inode.h"

namespace kern {

int memfs_acl_inherit(inode_record* inode, inode_record*) {
    if (!mode_is_link(inode->mode))
        inode->mode &= u16(~(current_umask_get() & 0777));
    return 0;
}

int memfs_acl_mode_apply(inode_record*) { return 0; }

}  // namespace kern
