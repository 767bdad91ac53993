#pragma once
// Time counters over a driver's free-running hardware counter, the comparison of such a
// counter with a system clock, and seconds since 1970 as calendar fields.
#include "base/types.h"

namespace kern {

struct cycle_counter {
    u64 (*read)(const cycle_counter* cc);
    u64 mask;
    u32 multiplier;
    u32 shift;
};

struct counter_time {
    const cycle_counter* counter;
    u64 last_cycles;
    u64 nanoseconds;
};

struct clock_compare {
    counter_time* source;
    s64 (*target)();
    s32 samples;
    s64 offset;
    s64 skew;          // 2^-30 ns per ns
    u64 last_update;
};

struct broken_down_time {
    s32 second, minute, hour, day, month, year, week_day, year_day;
};

void counter_time_init(counter_time* tc, const cycle_counter* cc, u64 start_ns);
u64 counter_time_read(counter_time* tc);
u64 counter_cycles_to_time(const counter_time* tc, u64 cycles);

s64 clock_compare_transform(const clock_compare* cmp, u64 source_ns);
int clock_compare_offset(clock_compare* cmp, s64* offset, u64* source_ns);
void clock_compare_update(clock_compare* cmp);

void seconds_to_broken_down_time(s32 seconds, s32 offset, broken_down_time* out);

}  // namespace kern
