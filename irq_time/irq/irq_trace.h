#pragma once
// The interrupt layer's trace points, around every primary handler call. Sites pass exactly
// these argument types:
//   irq_handler_entry (u32 irq, const irq_action* action)              before the call
//   irq_handler_exit  (u32 irq, const irq_action* action, int result)  after it
#include "trace/tracepoint.h"

namespace kern {

extern tracepoint_record tracepoint_irq_handler_entry, tracepoint_irq_handler_exit;

}  // namespace kern
