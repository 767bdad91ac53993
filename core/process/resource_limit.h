#pragma once
// Resource limits of the running task's process, as the memory calls read them.
#include "base/types.h"

namespace kern {

constexpr int limit_file_size = 1;
constexpr int limit_stack = 3;
constexpr int limit_memlock = 8;
constexpr int limit_address_space = 9;
constexpr u32 limit_infinity = 0xffffffffu;

// The current (soft) value, limit_infinity when unlimited.
u32 resource_limit_current(int which);

}  // namespace kern
