#pragma once
// The tick counter: 100 ticks a second since start-up, 64 bits so it never wraps in practice.
#include "base/types.h"

namespace kern {

constexpr u32 ticks_per_second = 100;
// The count at start-up, 5 minutes before the low word wraps, so that code comparing ticks
// without wrap-safe differences fails early; the tick-based clocks subtract it and read 0.
constexpr u64 tick_count_start = 0xffff8ad0;

extern volatile u64 tick_count;

// A consistent 64-bit read even on a 32-bit CPU.
u64 tick_count_read();
void tick_count_advance(u32 n);

}  // namespace kern
