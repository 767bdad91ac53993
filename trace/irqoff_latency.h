#pragma once
// Hooks of the interrupts-off latency tracer: state changes of the interrupt flag, and pauses
// around periods that must not count (an idle sleep). Least forms in
// trace/irqoff_latency_least.cpp until the tracer exists.
namespace kern {

void irqs_off_trace_hook();
void irqs_on_trace_hook();
void irqoff_latency_pause();
void irqoff_latency_resume();

}  // namespace kern
