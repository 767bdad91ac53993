#pragma once
// The generic extended-attribute handlers (by name-space prefix, through the superblock's
// handler table). Least form (xattr_generic_least.cpp) until they exist: -95 for every name.
#include "base/types.h"

namespace kern {

struct direntry;

long xattr_generic_get(direntry* entry, const char* name, void* buffer, u32 size);
int xattr_generic_set(direntry* entry, const char* name, const void* value, u32 size, int flags);
int xattr_generic_remove(direntry* entry, const char* name);

}  // namespace kern
