// Least forms until the tick can stop: the tick keeps running through idle periods, and no
// clock-event layer takes notices yet.
#include "irq_time/tickless.h"

namespace kern {

void tickless_idle_enter() {}
void tickless_idle_exit() {}
void clock_event_state_notice(unsigned long, void*) {}

}  // namespace kern
