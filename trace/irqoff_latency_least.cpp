/*
 * Defines the four latency hooks as empty functions, so calling them changes no state.
 */
#include "trace/irqoff_latency.h"

namespace kern {

void irqs_off_trace_hook() {}
void irqs_on_trace_hook() {}
void irqoff_latency_pause() {}
void irqoff_latency_resume() {}

}  // namespace kern
