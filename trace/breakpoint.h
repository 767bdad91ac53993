#pragma once
// Breakpoint events: a hardware breakpoint on a task's user address, with a callback run in
// the task when the processor reports a hit. This least layer serves tracers only: a task's
// events are its four tracer slots, loaded into the debug registers whenever it runs.
#include "base/types.h"
#include "x86/debug/hw_breakpoint.h"

namespace kern {

struct task_record;
struct breakpoint_event;

using breakpoint_callback = void (*)(breakpoint_event* event);

struct breakpoint_attr {
    u32 address;
    u32 length;   // generic: 1, 2 or 4 bytes
    u32 type;     // generic: 2 write, 3 read-write, 4 execute
    bool disabled;
};

struct breakpoint_event {
    breakpoint_attr attr;
    hw_breakpoint_arch_info info;
    task_record* task;
    breakpoint_callback callback;
};

// A new event for the task's user memory, or an error pointer: -22 for a bad encoding or any
// byte in the kernel's half, -28 when the task already has four.
breakpoint_event* breakpoint_register_user(const breakpoint_attr* attr, breakpoint_callback callback,
                                           task_record* task);
int breakpoint_modify_user(breakpoint_event* event, const breakpoint_attr* attr);
void breakpoint_unregister(breakpoint_event* event);
// The event's address, 0 for none or a disabled one.
u32 breakpoint_address_of(const breakpoint_event* event);

}  // namespace kern
