#pragma once
// The search check of a directory answered from its cached bits, for the walk's every
// component: true only where inode_access_check(inode, may_exec | may_not_block) gives 0 with
// nothing more to look at (a file system of the generic check, a directory, the owner's search
// bit, or the group's and others' both where no access list applies). Anything else, the
// capability overrides and access lists included, goes the full way.
#include "base/vfs_security_hooks.h"
#include "core/identity/credentials.h"
#include "vfs/objects/inode.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/superblock.h"

namespace kern {

inline bool inode_search_granted_cached(inode_record* inode, const credentials* c) {
    u16 mode = inode->mode;
    if (!(__atomic_load_n(&inode->op_flags, __ATOMIC_RELAXED) & inode_op_default_permission) || !mode_is_dir(mode))
        return false;
    bool granted;
    if (c->fs_uid == inode->owner)
        granted = mode & 0100;
    else
        granted = (mode & 011) == 011 && !(inode->sb && (inode->sb->flags & sb_posix_acl));
    return granted && sechook_inode_permission(inode, may_exec | may_not_block) == 0;
}

}  // namespace kern
