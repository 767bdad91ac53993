// Seconds since 1970-01-01 00:00 as calendar fields (proleptic Gregorian calendar).
#include "irq_time/time/time_counter.h"

namespace kern {

namespace {

// Splits a count of seconds plus an offset into days and time of day, then steps whole years from
// 1970 until the day number lies inside one year.
constexpr s64 seconds_per_day = 86400;

constexpr bool leap(s64 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
constexpr s64 floor_div(s64 a, s64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
// Leap years from year 1 through y.
constexpr s64 leaps_through(s64 y) { return floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400); }

constexpr u16 days_before_month[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

}  // namespace

void seconds_to_broken_down_time(s32 seconds, s32 offset, broken_down_time* out) {
    // 64 bits: an offset near 2^31 either way would overflow the remainder in 32.
    s64 days = seconds / seconds_per_day;
    s64 rem = s64(seconds) - days * seconds_per_day + offset;
    while (rem < 0) {
        rem += seconds_per_day;
        days--;
    }
    while (rem >= seconds_per_day) {
        rem -= seconds_per_day;
        days++;
    }
    out->hour = s32(rem / 3600);
    out->minute = s32(rem % 3600 / 60);
    out->second = s32(rem % 60);
    // Day 0 was a Thursday, hence 4; % keeps the sign, so earlier days can give a negative result.
    s32 wd = s32((days + 4) % 7);
    out->week_day = wd < 0 ? wd + 7 : wd;
    s64 year = 1970;
    // Guesses the year by 365-day steps, then corrects for the leap days crossed, repeating while
    // the rest lies outside the year. Day -1 guesses 1969, adds 365 and ends as day 364, 31
    // December.
    while (days < 0 || days >= (leap(year) ? 366 : 365)) {
        s64 g = year + floor_div(days, 365);
        days -= (g - year) * 365 + leaps_through(g - 1) - leaps_through(year - 1);
        year = g;
    }
    out->year = s32(year - 1900);
    out->year_day = s32(days);
    const u16* table = days_before_month[leap(year)];
    int m = 11;
    while (table[m] > days) m--;
    out->month = m;
    out->day = s32(days - table[m] + 1);
}

}  // namespace kern
