#pragma once
// What time keeping asks of the clock discipline.
#include "base/types.h"

namespace kern {

// The length of a tick the discipline asks for, in ns << 32.
u64 clock_discipline_tick_length();
// Called as the wall clock enters a new second; returns the leap step (-1, 0 or 1).
int clock_discipline_second(s32 wall_seconds);
// The clock was set: drop every correction in progress.
void clock_discipline_reset();

}  // namespace kern
