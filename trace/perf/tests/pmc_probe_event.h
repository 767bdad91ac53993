#pragma once
// The tests' trace event for trace-point performance events (record: header, u32 at 12).
#include "trace/trace_event.h"
#include "trace/tracepoint.h"

namespace kern {

extern tracepoint_record tracepoint_pmc_probe_point;
extern trace_event_desc pmc_probe_desc;
// Lists the event with its record type and fields; 0 or the registration's error.
int pmc_probe_install();
void pmc_probe_fire(u32 value);

}  // namespace kern
