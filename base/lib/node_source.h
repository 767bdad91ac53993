#pragma once
// Where the library's node-based structures (radix tree, id tables) get their nodes: the
// kernel's sized allocator, unless a host test installs its own pair to count nodes or to make
// allocations fail.
#include "base/types.h"
#include "memory/objects/sized_alloc.h"

namespace kern {

struct lib_node_ops {
    void* (*alloc)(size_t size, allocation_flags flags);
    void (*free)(const void* block);
};

// Null restores sized_alloc/object_free.
void lib_set_node_ops(const lib_node_ops* ops);
void* lib_node_alloc(size_t size, allocation_flags flags);
void lib_node_free(const void* block);

}  // namespace kern
