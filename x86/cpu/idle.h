#pragma once
// The idle marks: whether this CPU sits idle in its idle loop, and the idle notifications
// sent when it starts and stops being idle.
#include "base/percpu.h"
#include "base/types.h"

namespace kern {

extern KERN_PERCPU(u8, cpu_idle_flag);

constexpr u32 idle_event_start = 1;
constexpr u32 idle_event_end = 2;
struct notify_block;
struct notify_chain_atomic;
// The callbacks told when a CPU starts and stops being idle: (event, null), in any context.
extern notify_chain_atomic idle_notifier_chain;
void idle_event_notify(u32 event);
int idle_notifier_add(notify_block* block);
// Waits for a grace period, so that no CPU still runs the block when it returns.
int idle_notifier_remove(notify_block* block);

void idle_enter_mark();
void idle_exit_mark();
// At the entry of this layer's interrupt handlers: an interrupt ends the idle task's idleness.
void idle_exit_on_irq();

}  // namespace kern
