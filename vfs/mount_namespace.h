#pragma once
// Mount namespaces as the namespace sets hold them.
#include "base/types.h"

namespace kern {

struct mount_namespace;
struct fs_context;

// A copy of ns for a task whose file-system context is fs, or an error value.
mount_namespace* mount_ns_copy(u32 clone_flags, mount_namespace* ns, fs_context* fs);
void mount_ns_get(mount_namespace* ns);
void mount_ns_put(mount_namespace* ns);

}  // namespace kern
