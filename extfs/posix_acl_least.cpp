// Least access lists: none are ever built, so no list applies to any check.
#include "extfs/posix_acl.h"

namespace kern {

int pacl_check_access(inode_record*, void*, int) { return -eagain; }
void* pacl_hold(void* list) { return list; }
void pacl_release(void*) {}

}  // namespace kern
