#pragma once
// The clock discipline: the tick length that time keeping accumulates, steered by offsets and
// frequencies a time daemon gives through the clock-adjustment call; the leap-second states.
#include "base/types.h"

namespace kern {

struct time_adjust_record {
    u32 modes;
    s32 offset;
    s32 frequency;
    s32 max_error;
    s32 estimated_error;
    s32 status;
    s32 constant;
    s32 precision;
    s32 tolerance;
    s32 time_seconds;
    s32 time_fraction;   // microseconds, or nanoseconds with nanosecond resolution
    s32 tick;
    s32 pps_frequency;
    s32 jitter;
    s32 shift;
    s32 stability;
    s32 jitter_count;
    s32 calibration_count;
    s32 error_count;
    s32 stability_count;
    s32 tai;
    s32 reserved[11];
};
static_assert(sizeof(time_adjust_record) == 128);

// Modes.
constexpr u32 adj_offset = 0x0001, adj_frequency = 0x0002, adj_max_error = 0x0004, adj_est_error = 0x0008,
              adj_status = 0x0010, adj_time_constant = 0x0020, adj_tai = 0x0080, adj_set_offset = 0x0100,
              adj_micro = 0x1000, adj_nano = 0x2000, adj_tick = 0x4000, adj_offset_singleshot = 0x8000;
// Status bits.
constexpr s32 sta_pll = 0x0001, sta_fll = 0x0008, sta_ins = 0x0010, sta_del = 0x0020, sta_unsync = 0x0040,
              sta_freqhold = 0x0080, sta_clockerr = 0x1000, sta_nano = 0x2000, sta_mode = 0x4000;
constexpr s32 sta_read_only = 0xff00;
// Time states.
constexpr int time_ok = 0, time_ins = 1, time_del = 2, time_oop = 3, time_wait = 4, time_error = 5;

struct clock_discipline_state {
    s32 tick_setting;
    s32 status;
    s32 max_error;
    s32 estimated_error;
    s32 constant;
    s32 slew_remainder;
    u64 tick_length_base;
    u64 tick_length;
    s64 phase_offset;
    s64 user_tick_adjust;
    s64 frequency;
    s32 time_state;
    s32 tai_offset;
    s32 reference_time;
    u32 nominal_tick_ns;
};
extern clock_discipline_state clock_discipline;

// The length of a tick the discipline asks for, in ns << 32.
u64 clock_discipline_tick_length();
// Called as the wall clock enters a new second; returns the leap step (-1, 0 or 1).
int clock_discipline_second(s32 wall_seconds);
// The clock was set: drop every correction in progress.
void clock_discipline_reset();
void clock_discipline_frequency_update();
// The clock-adjustment call's core; the time state or a negative error.
int clock_discipline_adjust(time_adjust_record* rec);
// Back to the start-up state (start-up and tests).
void clock_discipline_init();

// Writing the wall time back to the persistent clock, queued by every clock adjustment and
// then re-queued by itself while the clock is synchronised.
struct work_item;
struct delayed_work_item;
struct time_spec;
extern delayed_work_item persistent_clock_sync_item;
void persistent_clock_sync_work(work_item* w);
// 1 when a wall time with these nanoseconds is close enough to the half second to write.
int persistent_clock_write_due(s32 ns, u32 nominal_tick_ns);
// The wait until the next try: the next 0.495 s point, 659 s further after a write.
time_spec persistent_clock_next_delay(s32 ns, bool written);

}  // namespace kern
