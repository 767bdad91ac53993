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

// Ticks (10 ms) and milliseconds or microseconds; over-long values give the largest time-out.
constexpr u32 max_tick_timeout = 0x3ffffffe;
inline u32 ticks_to_ms(u32 ticks) { return ticks * 10; }
inline u32 ticks_to_us(u32 ticks) { return ticks * 10000; }
inline u32 ms_to_ticks(u32 ms) { return s32(ms) < 0 ? max_tick_timeout : (ms + 9) / 10; }
inline u32 us_to_ticks(u32 us) { return us > 0xffffb1e0u ? max_tick_timeout : (us + 9999) / 10000; }
// User clock ticks run at the system's own 100 per second.
inline u32 ticks_to_user_ticks(u32 ticks) { return ticks; }
inline u32 user_ticks_to_ticks(u32 user_ticks) { return user_ticks; }


struct time_spec;
struct time_val;
struct superblock_record;

u32 timespec_to_ticks(const time_spec* t);
u32 timeval_to_ticks(const time_val* t);
time_spec ticks_to_timespec(u32 ticks);
time_val ticks_to_timeval(u32 ticks);
inline u64 ns64_to_ticks64(u64 ns) { return ns / 10'000'000; }
time_spec nanoseconds_to_timespec(s64 ns);
time_val nanoseconds_to_timeval(s64 ns);
time_spec timespec_normalize(s32 seconds, s64 nanoseconds);
time_spec timespec_add_saturating(time_spec a, time_spec b);
time_spec timespec_round_down_to(time_spec t, u32 granularity_ns);
// The coarse wall time cut to the super block's time granularity (for inode time stamps).
time_spec fs_time_now(const superblock_record* sb);
// A five-word time record: three zero words, then the two values given.
inline void time_record_init(u32 record[5], u32 first, u32 second) {
    record[0] = record[1] = record[2] = 0;
    record[3] = first;
    record[4] = second;
}

}  // namespace kern
