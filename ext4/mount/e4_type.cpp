// The ext4 file-system type. It comes after ext3 and ext2 (their init calls run first): a
// mount that names no type tries those before it, and a volume with extents is ext4's.
#include "base/init_calls.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/mount/e4_mount.h"
#include "ext4/xattr/e4_xattr.h"
#include "vfs/objects/fs_type.h"

namespace kern {
namespace {
int e4_type_init() {
    int err = e4_inode_cache_init();
    if (err)
        return err;
    err = fstype_register(&e4_fs_type);
    int err2 = e4_xattr_init();
    return err ? err : err2;
}
}  // namespace
KERN_INIT_CALL(e4_type_init);
}  // namespace kern
