#pragma once
// The idle marks: whether this CPU sits idle in its idle loop, and the idle notifications
// sent when it starts and stops being idle.
#include "base/percpu.h"
#include "base/types.h"

namespace kern {

extern KERN_PERCPU(u8, cpu_idle_flag);

constexpr u32 idle_event_start = 1;
constexpr u32 idle_event_end = 2;
// Runs the idle notifier chain with an event; null until notifier chains exist.
extern void (*idle_notifier_run)(u32 event);

void idle_enter_mark();
void idle_exit_mark();
// At the entry of this layer's interrupt handlers: an interrupt ends the idle task's idleness.
void idle_exit_on_irq();

}  // namespace kern
