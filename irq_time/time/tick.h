#pragma once
// The tick counter: 100 ticks a second since start-up, 64 bits so it never wraps in practice,
// changed only under tick_seq_lock by the CPU that keeps time.
#include "base/spinlock.h"
#include "base/types.h"

namespace kern {

constexpr u32 ticks_per_second = 100;
// The count at start-up, 5 minutes before the low word wraps, so that code comparing ticks
// without wrap-safe differences fails early; the tick-based clocks subtract it and read 0.
constexpr u64 tick_count_start = 0xffff8ad0;

extern volatile u64 tick_count;

// The lock of the tick count and the tick layer's period bookkeeping, with its sequence.
struct tick_seq_lock_record {
    u32 sequence;
    spinlock lock;
};
extern tick_seq_lock_record tick_seq_lock;
u32 tick_seq_write_lock();            // interrupts saved and off; returns the saved state
void tick_seq_write_unlock(u32 flags);
u32 tick_seq_read_begin();
bool tick_seq_read_retry(u32 s);

// A consistent 64-bit read even on a 32-bit CPU.
u64 tick_count_read();
// Advances the count alone (tests and start-up; the tick owner goes through time keeping).
void tick_count_advance(u32 n);

}  // namespace kern
