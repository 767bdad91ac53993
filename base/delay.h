#pragma once
// Busy-wait delays on the time-stamp counter.
#include "base/types.h"

namespace kern {

// Counter ticks per millisecond. Until calibration sets it, assume a fast processor, so a
// delay is never shorter than asked on machines up to that speed (only longer on slower ones).
constexpr u32 tsc_khz_default = 3000000;
extern u32 tsc_khz;

void delay_us(u32 us);

}  // namespace kern
