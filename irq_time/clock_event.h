#pragma once
// The least clock-event unit: a timer device that can interrupt a CPU periodically or once.
// Only what the local-APIC timer fills in and its interrupt calls; the clock-event layer
// proper extends this record when it is built.
#include "base/types.h"

namespace kern {

struct clock_event_unit;

// Modes (set_mode's first argument).
constexpr u32 clock_event_unused = 0;
constexpr u32 clock_event_shutdown = 1;
constexpr u32 clock_event_periodic = 2;
constexpr u32 clock_event_oneshot = 3;
constexpr u32 clock_event_resume = 4;

// Feature bits.
constexpr u32 clock_event_feat_periodic = 0x1;
constexpr u32 clock_event_feat_oneshot = 0x2;
constexpr u32 clock_event_feat_dummy = 0x10;  // placeholder without hardware

struct clock_event_unit {
    const char* name;
    u32 features;
    u32 mode;
    int (*set_next_event)(u32 delta, clock_event_unit* unit);
    void (*set_mode)(u32 mode, clock_event_unit* unit);
    void (*broadcast)(u32 cpu_mask);
    void (*event_handler)(clock_event_unit* unit);
    u32 cpu_mask;
    u32 rating;
    u64 events;  // interrupts taken
};

}  // namespace kern
