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

// The mode and the cached operation bits sit side by side: one load answers the type, the
// search bits and whether the generic check applies.
static_assert(__builtin_offsetof(inode_record, op_flags) == __builtin_offsetof(inode_record, mode) + 2);

// `fs_uid`: the caller's file-system user id; `also`: further cached operation bits the inode
// must have, tested in the same word.
inline bool inode_search_granted_cached_as(inode_record* inode, u32 fs_uid, u16 also = 0) {
    constexpr u32 generic = u32(inode_op_default_permission) << 16;
    const u32 bits = generic | u32(also) << 16;
    u32 word;
    __builtin_memcpy(&word, &inode->mode, 4);
    if ((word & (bits | inode_mode_type_mask)) != (bits | inode_mode_directory))
        return false;
    bool granted;
    if (fs_uid == inode->owner)
        granted = word & 0100;
    else
        granted = (word & 011) == 011 && !(inode->sb && (inode->sb->flags & sb_posix_acl));
    return granted && sechook_inode_permission(inode, may_exec | may_not_block) == 0;
}

inline bool inode_search_granted_cached(inode_record* inode, const credentials* c) {
    return inode_search_granted_cached_as(inode, c->fs_uid);
}

}  // namespace kern
