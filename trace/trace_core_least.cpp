// Least trace-core switches: no trace buffer exists yet, so nothing turns recording off.
// Replaced with the trace core.
#include "trace/trace_core.h"

namespace kern {

bool trace_enabled = true;
int tracing_is_on() { return 1; }

}  // namespace kern
