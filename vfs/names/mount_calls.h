#pragma once
// The mount system calls (all strings in user space), the core they share with kernel callers,
// the root of a subtree for internal users, the file-system type query, and the replacement
// of an old root in every task's root and current directory.
#include "base/types.h"
#include "vfs/objects/mount.h"

namespace kern {

long mount_call(const char* user_device, const char* user_dir, const char* user_type, u32 flags, const void* user_data);
// Kernel strings; data is a page or null (its last byte is overwritten with a NUL).
int mount_core(const char* device, const char* dir_name, const char* type, u32 flags, char* data);
long umount_call(const char* user_name, int flags);
long umount_old_call(const char* user_name);
long root_pivot_call(const char* user_new_root, const char* user_put_old);
// The entry at name under the mount (which it consumes), with an active reference on its
// superblock and the superblock's unmount semaphore held for writing; or an error value.
direntry* mount_subtree_root(mount_public* m, const char* name);
long fstype_query_call(int option, uptr a, uptr b);
void fs_context_chroot_replace(const path_pair* old_root, const path_pair* new_root);

}  // namespace kern
