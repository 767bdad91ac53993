#pragma once
// The time-of-day system calls.
#include "base/types.h"

namespace kern {

struct time_spec;
struct time_adjust_record;

struct time_val {
    s32 seconds;
    s32 microseconds;
};

struct time_zone_record {
    s32 minutes_west;
    s32 dst_type;
};

extern time_zone_record system_time_zone;

long time_call(s32* user_seconds);
long set_time_seconds_call(const s32* user_seconds);
long gettimeofday_call(time_val* user_tv, time_zone_record* user_tz);
long set_time_of_day_call(const time_val* user_tv, const time_zone_record* user_tz);
long time_adjust_call(time_adjust_record* user_rec);
// The kernel's side: a given time must be valid; the first zone-only call shifts the clock.
int set_time_of_day_core(const time_spec* t, const time_zone_record* tz);
// The time-setting security check: capability 25, else -1.
int time_setting_allowed(const time_spec* t, const time_zone_record* tz);

}  // namespace kern
