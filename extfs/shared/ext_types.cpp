// The ext family's file-system types. ext3 comes first: a mount that names no type (the
// root's among them) tries the types in order, and a journalled volume is ext3's.
#include "base/init_calls.h"
#include "extfs/ext2/e2_inode.h"
#include "extfs/ext3/e3_mount.h"
#include "extfs/ext3/e3_xattr.h"
#include "vfs/objects/fs_type.h"

namespace kern {
namespace {
int ext_types_init() {
    int err = fstype_register(&e3_fs_type);
    int err2 = fstype_register(&e2_fs_type);
    int err3 = e3_xattr_init();
    return err ? err : err2 ? err2 : err3;
}
}  // namespace
KERN_INIT_CALL(ext_types_init);
}  // namespace kern
