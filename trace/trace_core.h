#pragma once
// Switches of the trace core that recording helpers consult. Least forms in
// trace/trace_core_least.cpp until the trace core exists.
#include "base/types.h"

namespace kern {

// Set while a tracer or an event records.
extern bool trace_enabled;
// 1 while the global trace buffer records.
int tracing_is_on();

}  // namespace kern
