#pragma once
// Time keeping: wall, monotonic, boot-time and raw monotonic clocks, accumulated on every tick
// from the current clock source and read lock-free under a sequence count.
#include "base/spinlock.h"
#include "base/types.h"

namespace kern {

struct clock_source_record;

struct time_spec {
    s32 seconds;
    s32 nanoseconds;
};

struct time_keeping_state {
    clock_source_record* clock;
    u32 multiplier;
    u32 shift;
    u64 cycle_interval;
    u64 shifted_interval;
    s64 interval_remainder;
    u32 raw_interval;
    s64 shifted_nanoseconds;
    s64 error;
    u32 error_shift;
    time_spec wall_time;
    time_spec wall_to_monotonic;
    time_spec total_suspended;
    time_spec raw_time;
    s64 real_time_offset;
    s64 boot_time_offset;
    u32 tk_sequence;
    spinlock tk_lock;
};

extern time_keeping_state time_keeping;
extern u32 time_keeping_paused;

constexpr s64 ns_per_second = 1'000'000'000;
inline s64 time_spec_to_ns(time_spec t) { return s64(t.seconds) * ns_per_second + t.nanoseconds; }
time_spec ns_to_time_spec(s64 ns);
// A wall time or interval that the writers accept: seconds >= 0 and not the largest, and
// nanoseconds below one second (compared unsigned, so a negative count is refused too).
bool time_spec_valid(time_spec t);

// Readers.
s32 wall_seconds();
time_spec wall_time_coarse();
time_spec wall_time_last_tick_unlocked();
void wall_time_read(time_spec* out);
s64 wall_time_ns();
void wall_time_read_us(time_spec* out);   // nanoseconds field holds microseconds
void mono_time_read(time_spec* out);
s64 mono_time_ns();
time_spec mono_time_coarse();
s64 mono_offset_ns();
void mono_raw_time_read(time_spec* out);
void boot_time_read(time_spec* out);
s64 boot_time_ns();
void boot_time_get(time_spec* out);
void mono_to_boot_based(time_spec* t);
s64 tk_offsets_now(s64* real_offset, s64* boot_offset);
void tk_vector_base_offsets(time_spec* wall, time_spec* wall_to_mono, time_spec* suspended);
bool tk_clock_valid_for_high_res();
u64 tk_max_idle_ns();

// Writers.
int wall_time_set(const time_spec* t);
int wall_time_inject_offset(const time_spec* delta);
void tk_inject_sleep_time(const time_spec* delta);
int tk_suspend();
void tk_resume();
int tk_clock_source_change(clock_source_record* cs);
void tk_clock_setup(clock_source_record* cs);
// Starts time keeping on a clock source with the wall time given.
void time_keeping_start(clock_source_record* cs, time_spec wall);

// The tick owner's advance: under tick_seq_lock (the locked form takes it).
void tick_counter_advance(u32 ticks);
void tick_counter_advance_locked(u32 ticks);

// The persistent clock of the platform (the CMOS clock here); a zero time when there is none.
void wallclock_hw_read(time_spec* out);
// Writes the wall-clock seconds to the persistent clock: 0, or -1 when the clock refused.
int wallclock_hw_write(s32 seconds);
void persistent_clock_default(time_spec* out);

}  // namespace kern
