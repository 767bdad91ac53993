// Calendar dates to seconds since 1970.
#include "core/time_convert.h"

namespace kern {

s64 calendar_to_seconds64(u32 year, u32 month, u32 day, u32 hour, u32 minute, u32 second) {
    // February last, so that the leap day ends the shifted year.
    s32 m = s32(month) - 2;
    if (m <= 0) {
        m += 12;
        year -= 1;
    }
    s64 days = s64(year / 4) - year / 100 + year / 400 + 367 * u32(m) / 12 + day + s64(year) * 365 - 719499;
    return ((days * 24 + hour) * 60 + minute) * 60 + second;
}

}  // namespace kern
