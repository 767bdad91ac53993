// The least precise-timer hooks of the tick and the wheel: no precise timer is ever queued
// yet, so there is nothing to run and the CPUs stay in periodic mode.
#include "irq_time/precise_timer.h"

namespace kern {

bool precise_timers_hres_active() { return false; }
void precise_timers_run_from_tick() {}
void precise_timers_switch_on() {}
s64 precise_timers_next_event() { return precise_no_event; }
void precise_clock_was_set() {}
void precise_clock_was_set_later() {}
void precise_timers_resume() {}

}  // namespace kern
