#pragma once
// The scheduler clock: a per-CPU nanosecond clock that never runs backwards on a CPU, anchored
// at every tick to the monotonic time and held within one tick of it.
#include "base/percpu.h"
#include "base/types.h"
#include "irq_time/time/tick.h"

namespace kern {

struct filtered_clock_record {
    u64 raw_at_tick;
    u64 mono_at_tick;
    u64 last_value;   // read and written whole, with an 8-byte compare-exchange
};

extern KERN_PERCPU(filtered_clock_record, filtered_clock);
extern u32 scheduler_clock_stable;
extern u32 filtered_clock_running;
constexpr u64 clock_clamp_window_ns = 10'000'000;
constexpr u64 tick_length_ns = 10'000'000;

// Sources: the processor's raw nanosecond clock and the monotonic time. Until the clock
// hardware and time keeping are built both are the tick-based clock.
extern u64 (*sched_raw_clock_ns)();
extern u64 (*sched_mono_time_ns)();

u64 clock_cpu_ns_raw(int cpu);
u64 clock_local_ns();
u64 clock_cpu_ns(int cpu);
void clock_on_tick();
void clock_idle_sleep_note();
void clock_idle_wake_note();
void filtered_clock_init();
u64 tick_based_clock_ns();
// The tick-based formula for a given count and the counter's start value.
inline u64 tick_based_clock_ns_at(u64 ticks, u64 start) { return (ticks - start) * tick_length_ns; }
// One local update of a record against a raw reading (exposed for tests).
u64 clock_percpu_update(filtered_clock_record* rec, u64 raw_now);

}  // namespace kern
