#pragma once
// The tick counter: 100 ticks a second since start-up, 64 bits so it never wraps in practice.
#include "base/types.h"

namespace kern {

constexpr u32 ticks_per_second = 100;
// The count at start-up; the tick-based scheduler clock reads 0 there.
constexpr u64 tick_count_start = 0;

extern volatile u64 tick_count;

// A consistent 64-bit read even on a 32-bit CPU.
u64 tick_count_read();
void tick_count_advance(u32 n);

}  // namespace kern
