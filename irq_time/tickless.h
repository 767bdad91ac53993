#pragma once
// The idle loop's calls into the periodic tick: a CPU that goes idle may stop its tick and
// restarts it when it leaves (least forms in irq_time/tickless_least.cpp keep the tick as is).
namespace kern {

void tickless_idle_enter();
void tickless_idle_exit();

// A notice to the clock-event layer (the idle routines send 3 force broadcast, 4 enter and
// 5 leave broadcast mode, with a pointer to the CPU number).
void clock_event_state_notice(unsigned long code, void* arg);

}  // namespace kern
