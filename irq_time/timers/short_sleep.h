#pragma once
// Short sleeps for drivers and kernel tasks.
#include "base/types.h"

namespace kern {

// Sleeps at least min and at most about max microseconds on a precise timer.
void sleep_us_range(u32 min_us, u32 max_us);
// Its relative expiry and slack in ns.
struct sleep_range_ns {
    u64 expiry;
    u64 slack;
};
sleep_range_ns sleep_us_range_ns(u32 min_us, u32 max_us);
// Sleeps uninterruptibly for ms (rounded up to ticks) plus one tick.
void sleep_ms(u32 ms);
// The same, ended early by a pending signal; returns the milliseconds left (0 after all).
u32 sleep_ms_interruptible(u32 ms);
// The wheel-timer callback of the timed sleeps: wakes the task in the data word.
void timeout_wake_callback(u32 task);

}  // namespace kern
