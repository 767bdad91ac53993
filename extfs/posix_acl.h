#pragma once
// POSIX access-control lists as the permission check consults them.
#include "base/types.h"

namespace kern {

struct inode_record;

// 0 when the list grants the mask, -13 when it denies it, -5 for a malformed entry, -11 when
// no list applies (the caller then uses the group bits).
int pacl_check_access(inode_record* inode, void* list, int mask);
// References on a cached list.
void* pacl_hold(void* list);
void pacl_release(void* list);

}  // namespace kern
