#pragma once
// Memory type range registers: the effective cache type of physical ranges. Only the type
// lookup exists yet (x86/paging/mtrr_least.cpp), answered from the memory map.
#include "base/types.h"

namespace kern {

constexpr u8 mtrr_uncacheable = 0;
constexpr u8 mtrr_write_combining = 1;
constexpr u8 mtrr_write_back = 6;
constexpr u8 mtrr_type_none = 0xff;

// The type of [start, end).
u8 mtrr_type_of_range(u64 start, u64 end);

}  // namespace kern
