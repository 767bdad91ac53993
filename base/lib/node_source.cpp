// Node allocation for the library's trees.
#include "base/lib/node_source.h"

namespace kern {

namespace {
constinit const lib_node_ops* node_ops = nullptr;
}

// Only the pointer is kept, so *ops must outlive its use; the release store pairs with the acquire
// loads below.
void lib_set_node_ops(const lib_node_ops* ops) { __atomic_store_n(&node_ops, ops, __ATOMIC_RELEASE); }

void* lib_node_alloc(size_t size, allocation_flags flags) {
    const lib_node_ops* ops = __atomic_load_n(&node_ops, __ATOMIC_ACQUIRE);
    return ops ? ops->alloc(size, flags) : sized_alloc(size, flags);
}

void lib_node_free(const void* block) {
    // Read afresh: a block goes to the pair installed now, whichever one allocated it.
    const lib_node_ops* ops = __atomic_load_n(&node_ops, __ATOMIC_ACQUIRE);
    if (ops)
        ops->free(block);
    else
        object_free(block);
}

}  // namespace kern
