#pragma once
// In-kernel counter events: a hardware counter of one CPU, owned by kernel code, whose
// overflow runs a callback in non-maskable interrupt context. Until the performance-event
// layer exists no counter can be created (-2): callers keep working without one.
#include "base/types.h"

namespace kern {

struct counter_event;
struct register_frame;
struct task_record;

// The few attributes kernel owners set.
struct counter_event_attr {
    u32 type;            // 0 hardware
    u32 size;
    u64 config;          // 0 CPU cycles
    u64 sample_period;   // events between two overflows
    u32 pinned : 1;
    u32 disabled : 1;
};

using counter_overflow_fn = void (*)(counter_event* event, void* sample, register_frame* frame);

// A counter on the CPU (task null: every task there) calling `overflow` on each overflow, or
// an error pointer: -2 while there are no hardware events.
counter_event* event_kernel_counter_create(counter_event_attr* attr, int cpu, task_record* task,
                                           counter_overflow_fn overflow);
void event_counter_enable(counter_event* event);
void event_counter_disable(counter_event* event);
void event_counter_release(counter_event* event);
// The event's state: negative while it is off.
int event_counter_state(const counter_event* event);
// Sets the event's throttling count (overflows this tick) back to 0: it is never throttled.
void event_counter_unthrottle(counter_event* event);

}  // namespace kern
