// Calendar dates to seconds since 1970.
#include "core/process/time_convert.h"

#include "core/process/time_calls.h"
#include "irq_time/time/timekeeping.h"
#include "vfs/objects/superblock.h"

namespace kern {

// Converts between calendar dates, 10 ms ticks, nanosecond counts and records of seconds plus a
// fraction. Results in ticks round up and clamp; the way back goes through
// nanoseconds_to_timespec, which keeps the fraction from being negative. Dates are counted with
// March as month 1, so January and February belong to the year before: 1 January 1970 becomes
// month 11 of 1969, and 477 + 336 + 1 + 718,685 - 719,499 is day 0.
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

namespace {
constexpr s64 ns_per_tick = 10'000'000;
constexpr s32 max_tick_seconds = 0xa3d709;   // the last whole second below the largest time-out
constexpr u32 clamped_ticks = 0x3fffffe8;

// Rounding up keeps a wait from ending early: 2 s and 10,001,000 ns give 200 + 2 ticks. The
// largest unclamped case, 10,737,417 s and nearly one more, gives 1,073,741,800 ticks, which
// equals the clamp, so the result does not drop at the boundary.
u32 ticks_of(s32 seconds, u64 ns) {
    if (seconds > max_tick_seconds) return clamped_ticks;
    return u32(seconds) * 100 + u32((ns + ns_per_tick - 1) / ns_per_tick);
}
}  // namespace

u32 timespec_to_ticks(const time_spec* t) { return ticks_of(t->seconds, u32(t->nanoseconds)); }
u32 timeval_to_ticks(const time_val* t) { return ticks_of(t->seconds, u64(u32(t->microseconds)) * 1000); }

time_spec ticks_to_timespec(u32 ticks) { return nanoseconds_to_timespec(s64(ticks) * ns_per_tick); }
time_val ticks_to_timeval(u32 ticks) {
    time_spec t = ticks_to_timespec(ticks);
    return {t.seconds, t.nanoseconds / 1000};
}

time_spec nanoseconds_to_timespec(s64 ns) {
    if (!ns) return {0, 0};
    s64 sec = ns / ns_per_second, rem = ns % ns_per_second;
    // Division truncates toward zero, so -1 ns first gives 0 s and -1 ns. Borrowing a second turns
    // that into -1 s and 999,999,999 ns.
    if (rem < 0) {
        rem += ns_per_second;
        sec--;
    }
    return {s32(sec), s32(rem)};
}

time_val nanoseconds_to_timeval(s64 ns) {
    time_spec t = nanoseconds_to_timespec(ns);
    return {t.seconds, t.nanoseconds / 1000};
}

time_spec timespec_normalize(s32 seconds, s64 nanoseconds) {
    s64 sec = seconds + nanoseconds / ns_per_second;
    s64 rem = nanoseconds % ns_per_second;
    if (rem < 0) {
        rem += ns_per_second;
        sec--;
    }
    return {s32(sec), s32(rem)};
}

time_spec timespec_add_saturating(time_spec a, time_spec b) {
    s64 sec = s64(a.seconds) + b.seconds;
    s64 ns = s64(a.nanoseconds) + b.nanoseconds;
    // Two fractions can add up to more than a second, so the carry joins the 64-bit sum before the
    // limit is tested.
    time_spec r = timespec_normalize(0, ns);
    sec += r.seconds;
    if (sec > 0x7fffffff) return {0x7fffffff, r.nanoseconds};
    return {s32(sec), r.nanoseconds};
}

time_spec timespec_round_down_to(time_spec t, u32 granularity_ns) {
    // Granularities up to one tick leave the time as it is. Zero ends here too, so the remainder
    // below never divides by it.
    if (granularity_ns <= u32(ns_per_tick)) return t;
    if (granularity_ns == u32(ns_per_second)) return {t.seconds, 0};
    return {t.seconds, t.nanoseconds - s32(u32(t.nanoseconds) % granularity_ns)};
}

time_spec fs_time_now(const superblock_record* sb) {
    return timespec_round_down_to(wall_time_coarse(), sb->time_granularity);
}

}  // namespace kern
