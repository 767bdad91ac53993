#pragma once
// The idle loop's calls into the periodic tick: a CPU that goes idle may stop its tick and
// restarts it when it leaves (least forms in irq_time/tickless_least.cpp keep the tick as is).
namespace kern {

void tickless_idle_enter();
void tickless_idle_exit();

// Clock-event notices the idle routines send (3 force broadcast, 4 enter, 5 leave), with a
// pointer to the CPU number.
constexpr unsigned long clock_event_notice_broadcast_force_idle = 3;
constexpr unsigned long clock_event_notice_broadcast_enter = 4;
constexpr unsigned long clock_event_notice_broadcast_exit = 5;
void clock_event_state_notice(unsigned long code, void* arg);

}  // namespace kern
