#pragma once
// Start-up of time keeping: before the first tick device is registered, and at the end.

namespace kern {

// A CPU's timer bases, made when it comes up and before its first timer.
void timers_cpu_init(int cpu);
void timers_cpu_return(int cpu);   // a CPU back after a take-down
void time_boot_setup();
// End of start-up, with the tick running: the clock sources are chosen from.
void time_late_setup();
// Waits until the clocks have settled after start-up: the counter's clock source registered
// and every online CPU done with its switch of tick mode (bounded).
void time_settle_wait();

}  // namespace kern
