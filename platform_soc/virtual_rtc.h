#pragma once
// The SoC's memory-mapped clock with CMOS register numbers (one byte every 4 bytes, plain
// numbers, the year from 1972), read at boot and given minutes and seconds back.
#include "base/types.h"

namespace kern {

// The mapped register block; 0 until start-up maps it.
extern uptr soc_vrtc_base;

constexpr u32 soc_vrtc_register_last = 13;
constexpr u32 soc_vrtc_year_base = 1972;

// The byte, or -1 past register 13 or before the block is mapped.
int soc_vrtc_register_read(u32 n);
void soc_vrtc_register_write(u8 value, u32 n);
// Seconds since 1970; 0 before the block is mapped.
s64 soc_vrtc_time_get();
int soc_vrtc_mmss_set(s64 seconds);

}  // namespace kern
