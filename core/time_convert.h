#pragma once
// Conversions between calendar dates, ticks and time records.
#include "base/types.h"

namespace kern {

// Seconds since 1970-01-01 00:00 of a date (month 1..12), in 64 bits; the 32-bit form is
// what the calendar callers of the 32-bit clock take.
s64 calendar_to_seconds64(u32 year, u32 month, u32 day, u32 hour, u32 minute, u32 second);
inline u32 calendar_to_seconds(u32 year, u32 month, u32 day, u32 hour, u32 minute, u32 second) {
    return u32(calendar_to_seconds64(year, month, day, hour, minute, second));
}

}  // namespace kern
