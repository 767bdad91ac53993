// The time-of-day calls.
#include "core/process/time_calls.h"

#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "irq_time/time/clock_discipline.h"
#include "irq_time/time/timekeeping.h"

namespace kern {

// Moves times and zones between the caller's memory and the kernel's clock. The setters copy and
// range-check their arguments first, then ask time_setting_allowed, and only then touch the zone
// or the clock, so a call refused by these checks changes neither. set_time_of_day_call scales
// microseconds to nanoseconds and hands over to set_time_of_day_core, which decides whether a zone
// also shifts the clock.
time_zone_record system_time_zone;

namespace {
constexpr s32 max_zone_minutes = 24 * 60;
// Set by the first accepted zone, with or without a time, and never cleared. A zone that arrives
// together with a time therefore uses up the one chance of a shift.
bool zone_ever_set;
}  // namespace

int time_setting_allowed(const time_spec*, const time_zone_record*) {
    return capability_check(capability_sys_time) ? 0 : -eperm;
}

long time_call(s32* user_seconds) {
    s32 now = wall_seconds();
    if (user_seconds && user_write_4(user_seconds, u32(now))) return -efault;
    return now;
}

long set_time_seconds_call(const s32* user_seconds) {
    u32 s;
    if (user_read_4(user_seconds, &s)) return -efault;
    time_spec t{s32(s), 0};
    if (int r = time_setting_allowed(&t, nullptr)) return r;
    return wall_time_set(&t);
}

long gettimeofday_call(time_val* user_tv, time_zone_record* user_tz) {
    if (user_tv) {
        time_spec now;
        wall_time_read_us(&now);
        // The read has already left microseconds in the nanoseconds field, so the value is passed
        // on without dividing.
        time_val tv{now.seconds, now.nanoseconds};
        if (copy_to_user_space(user_tv, &tv, sizeof(tv))) return -efault;
    }
    if (user_tz && copy_to_user_space(user_tz, &system_time_zone, sizeof(system_time_zone))) return -efault;
    return 0;
}

int set_time_of_day_core(const time_spec* t, const time_zone_record* tz) {
    if (t && !time_spec_valid(*t)) return -einval;
    // No zone lies more than a day from Greenwich: larger values would overflow the shift below.
    if (tz && (tz->minutes_west < -max_zone_minutes || tz->minutes_west > max_zone_minutes)) return -einval;
    if (int r = time_setting_allowed(t, tz)) return r;
    if (tz) {
        // The zone is stored even when a time comes with it, but in that case the time is taken as
        // given and not shifted.
        system_time_zone = *tz;
        if (!zone_ever_set && !t) {
            // The first zone without a time: the clock was kept in local time.
            zone_ever_set = true;
            time_spec now;
            wall_time_read(&now);
            // West is positive: 60 minutes at 2,000,000 s gives 2,003,600 s. The product is formed
            // in 64 bits because one hour is already 3.6e12 ns.
            s64 ns = time_spec_to_ns(now) + s64(tz->minutes_west) * 60 * ns_per_second;
            time_spec shifted = ns_to_time_spec(ns);
            return wall_time_set(&shifted);
        }
        zone_ever_set = true;
    }
    return t ? wall_time_set(t) : 0;
}

long set_time_of_day_call(const time_val* user_tv, const time_zone_record* user_tz) {
    time_val tv;
    time_zone_record tz;
    time_spec t;
    if (user_tv) {
        if (copy_from_user_space(&tv, user_tv, sizeof(tv))) return -efault;
        // Checked before scaling: microseconds from 4,294,968 on would wrap into range.
        if (tv.seconds < 0 || u32(tv.microseconds) > 999'999) return -einval;
        t = {tv.seconds, s32(s64(tv.microseconds) * 1000)};
    }
    if (user_tz && copy_from_user_space(&tz, user_tz, sizeof(tz))) return -efault;
    return set_time_of_day_core(user_tv ? &t : nullptr, user_tz ? &tz : nullptr);
}

// The record goes back to the caller even if the adjustment fails. A fault on that copy replaces
// the result, although the adjustment has already been attempted.
long time_adjust_call(time_adjust_record* user_rec) {
    time_adjust_record rec;
    if (copy_from_user_space(&rec, user_rec, sizeof(rec))) return -efault;
    int r = clock_discipline_adjust(&rec);
    if (copy_to_user_space(user_rec, &rec, sizeof(rec))) return -efault;
    return r;
}

}  // namespace kern
