// Least mount namespaces: there are no mounts yet, so every set shares the one (null)
// namespace and a new one cannot be made. Replaced with the virtual file system's objects.
#include "vfs/mount_namespace.h"

namespace kern {

mount_namespace* mount_ns_copy(u32, mount_namespace*, fs_context*) { return err_ptr<mount_namespace>(-einval); }
void mount_ns_get(mount_namespace*) {}
void mount_ns_put(mount_namespace*) {}

}  // namespace kern
