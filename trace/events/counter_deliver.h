#pragma once
// Where the counter routines of trace events hand their records: the performance events
// attached to the trace event on this CPU (events: the first link of this CPU's list from the
// desc's counter lists). The level taken by trace_perf_buffer_prepare is handed back here in
// every case.
#include "base/types.h"

namespace kern {

struct register_frame;
struct pmc_event;

void event_tracepoint_deliver(u64 address, u64 count, void* record, u32 size, register_frame* regs,
                              void* events, int rctx);
// The same for one performance event (a source that feeds each event from a hook of its own).
void event_tracepoint_deliver_one(u64 address, u64 count, void* record, u32 size, register_frame* regs,
                                  pmc_event* event, int rctx);

}  // namespace kern
