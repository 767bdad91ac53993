// Least generic extended-attribute handlers: no handlers, so no attribute is supported.
#include "vfs/objects/xattr_generic.h"

namespace kern {

long xattr_generic_get(direntry*, const char*, void*, u32) { return -95; }
int xattr_generic_set(direntry*, const char*, const void*, u32, int) { return -95; }
int xattr_generic_remove(direntry*, const char*) { return -95; }

}  // namespace kern
