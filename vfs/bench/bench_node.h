#pragma once
// One 256 MB memory node with the object allocator for every benchmark of this program, set
// up at the first use.
#include "memory/host/bench_node.h"

namespace kern {

inline bool bench_node_ready() { return bench_memory_node_ready(256u << 8); }

}  // namespace kern
