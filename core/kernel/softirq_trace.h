#pragma once
// The soft-interrupt trace points. Sites pass exactly this argument type:
//   softirq_entry, softirq_exit (u32 vector)   the run loop, around the vector's handler
//   softirq_raise (u32 vector)                 before the vector's pending bit is set
#include "trace/tracepoint.h"

namespace kern {

extern tracepoint_record tracepoint_softirq_entry, tracepoint_softirq_exit, tracepoint_softirq_raise;

}  // namespace kern
