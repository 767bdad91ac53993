#pragma once
// The power and device trace points: idle entry and exit of the CPUs, the sleep state around
// a platform suspend, and the device events the board code and the device model fire.
#include "trace/tracepoint.h"

namespace kern {

struct device_record;

// idle_start_event (type, state, CPU), idle_state_event (state, CPU; all ones on leaving),
// idle_end_event (CPU).
extern tracepoint_record tracepoint_idle_start_event, tracepoint_idle_state_event, tracepoint_idle_end_event;
// suspend_state_event (state; all ones after returning).
extern tracepoint_record tracepoint_suspend_state_event;
// wake_port_event (device, its wake value).
extern tracepoint_record tracepoint_wake_port_event;
// Fired by base-layer code only.
extern tracepoint_record tracepoint_device_code_event, tracepoint_clock_name_event, tracepoint_cpu_frequency_event,
    tracepoint_wakeup_source_event, tracepoint_power_domain_event, tracepoint_clock_state_event,
    tracepoint_runtime_call_event, tracepoint_runtime_counts_event;

// Their events (the trace point's name is the event's). Sites pass exactly the argument types
// above: u32 for numbers, const char* for names, const device_record* for devices.
struct trace_event_desc;
extern trace_event_desc trace_event_idle_start_event, trace_event_idle_state_event, trace_event_idle_end_event,
    trace_event_suspend_state_event, trace_event_wake_port_event, trace_event_device_code_event,
    trace_event_clock_name_event, trace_event_cpu_frequency_event, trace_event_wakeup_source_event,
    trace_event_power_domain_event, trace_event_clock_state_event, trace_event_runtime_call_event,
    trace_event_runtime_counts_event;

constexpr u32 idle_state_leaving = 0xffffffffu;

}  // namespace kern
