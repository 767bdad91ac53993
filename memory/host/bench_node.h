#pragma once
// A memory node for benchmark executables, which run without the test fixtures: frames 256 up
// to `frames` of the linear window (mapped without backing until touched), per-CPU areas for
// host threads 1..3 (before the allocators keep lists in them), every CPU's page lists and the
// object caches. Built by the first call; false when the window cannot be mapped.
#include "base/types.h"

namespace kern {

bool bench_memory_node_ready(u32 frames);

}  // namespace kern
