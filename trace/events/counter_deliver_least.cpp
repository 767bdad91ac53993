// Until trace-point performance events exist, nothing is ever attached: the record is
// dropped and the level handed back.
#include "base/trace_perf_buffer.h"
#include "trace/events/counter_deliver.h"

namespace kern {

void event_tracepoint_deliver(u64, u64, void*, u32, register_frame*, void*, int rctx) { trace_perf_recursion_put(rctx); }

}  // namespace kern
