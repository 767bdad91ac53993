#pragma once
// Trace events as performance-event sources: a trace-point performance event names a trace
// event by its type id; its class's counter routine is attached while any performance event
// uses it, and hands each firing to the performance events on this CPU's list.
#include "base/types.h"

namespace kern {

struct pmc_event;
struct trace_event_desc;
struct fnhook_ops;

// Trace events with at least one performance-event user.
extern s32 counter_trace_users;

// 0, -1 (not permitted), -12, -22 (no such trace event, or its module is going), or the
// class's registration error. Takes trace_event_mutex.
int trace_event_counter_init(pmc_event* event);
// When the performance event is freed. Takes trace_event_mutex.
void trace_event_counter_destroy(pmc_event* event);
// The unit's add and delete, on the event's CPU with interrupts off. Add: 0 or -22.
int trace_event_counter_add(pmc_event* event, int flags);
void trace_event_counter_del(pmc_event* event);

// The function-entry event's registration callback (registration kinds 2 to 7; 0, 1 and above
// 7: -22) and the callback of each performance event's own hook (the record: its event's).
int function_event_reg(trace_event_desc* desc, int kind, void* data);
void function_event_counter_hook(uptr ip, uptr parent_ip, fnhook_ops* ops);

}  // namespace kern
