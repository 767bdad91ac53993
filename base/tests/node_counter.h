#pragma once
// Test allocator for the library's node-based structures: counts live nodes and fails on
// demand, so tests see leaks and can exercise the out-of-memory paths.
#include "base/lib/node_source.h"

#include <cstdlib>

namespace kern::testing {

struct node_counter {
    static inline int live = 0;
    static inline int fail_after = -1;  // allocations left before failing; -1 never fails

    static void* alloc(size_t size, allocation_flags) {
        if (fail_after == 0)
            return nullptr;
        if (fail_after > 0)
            --fail_after;
        ++live;
        return std::calloc(1, size);
    }
    static void release(const void* p) {
        --live;
        std::free(const_cast<void*>(p));
    }
    static constexpr lib_node_ops ops = {.alloc = alloc, .free = release};

    node_counter() {
        live = 0;
        fail_after = -1;
        lib_set_node_ops(&ops);
    }
    ~node_counter() { lib_set_node_ops(nullptr); }
};

}  // namespace kern::testing
