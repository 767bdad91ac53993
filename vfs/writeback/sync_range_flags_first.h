#pragma once
// The range sync with the flags second, for callers whose argument registers cannot take a
// 64-bit pair after an odd number of words.
#include "base/types.h"

namespace kern {

long sync_range_flags_first_call(int fd, u32 flags, u32 offset_low, u32 offset_high, u32 length_low,
                                 u32 length_high);

}  // namespace kern
