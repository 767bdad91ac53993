#pragma once
// The high-resolution timer record (least form: the fields its users embed; the timer code
// that queues and fires it comes with the timer subsystem).
#include "base/types.h"

namespace kern {

struct precise_timer;
struct precise_clock_base;
using precise_timer_fn = int (*)(precise_timer* timer);

struct precise_timer {
    void* node[4];            // queue link of the timer code
    u64 expiry_ns;
    u64 soft_expiry_ns;
    precise_timer_fn routine;
    u32 state;                // nonzero while queued or running
    precise_clock_base* base;
};

// What the tick and the wheel ask of the precise timers.
constexpr s64 precise_no_event = 0x7fffffffffffffffll;
bool precise_timers_hres_active();
void precise_timers_run_from_tick();
void precise_timers_switch_on();
// Nanoseconds until this CPU's first precise timer; precise_no_event when none.
s64 precise_timers_next_event();
// The wall clock was set (now, or from the soft interrupt when called with locks held).
void precise_clock_was_set();
void precise_clock_was_set_later();
void precise_timers_resume();

}  // namespace kern
