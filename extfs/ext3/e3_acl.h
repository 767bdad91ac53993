#pragma once
// ext3 access-control lists: the shared lists (extfs/shared/ext_acl.h) in ext3's transactions.
#include "extfs/ext3/e3_inode.h"
#include "extfs/shared/ext_acl.h"

namespace kern {

// ext_acl_set in a transaction of its own, retried while space may come back.
int e3_acl_transact(inode_record* inode, u32 type, pacl_record* acl);

}  // namespace kern
