#pragma once
// The generic extended-attribute routines: a file system whose attribute operations are these
// hands each name to the first handler of its superblock's table whose prefix leads the name.
#include "base/types.h"

namespace kern {

struct direntry;

struct xattr_handler {
    const char* prefix;   // empty: takes every name
    u32 flags;            // handed back to every routine
    long (*list)(direntry* entry, char* buffer, u32 size, const char* name, u32 name_length, u32 flags);
    long (*get)(direntry* entry, const char* name, void* buffer, u32 size, u32 flags);
    int (*set)(direntry* entry, const char* name, const void* value, u32 size, int set_flags, u32 flags);
};

// The handler for the name (null when none), with *name advanced past its prefix.
const xattr_handler* xattr_handler_resolve(const xattr_handler* const* table, const char** name);

long xattr_generic_get(direntry* entry, const char* name, void* buffer, u32 size);
int xattr_generic_set(direntry* entry, const char* name, const void* value, u32 size, int flags);
int xattr_generic_remove(direntry* entry, const char* name);
long xattr_generic_list(direntry* entry, char* buffer, u32 size);

}  // namespace kern
