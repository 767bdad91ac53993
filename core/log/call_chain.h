#pragma once
// Printing call chains saved earlier, and the fallbacks of captures that are not available.
#include "x86/entry/stack_trace.h"

namespace kern {

struct task_record;
struct register_frame;

// One line per saved address with its symbol, indented by `indent` + 1 blanks; at most the
// record's capacity, never the end marker.
void stack_trace_print(const stack_trace_record* record, int indent);
void stack_trace_task_missing(task_record* task, stack_trace_record* record);
void stack_trace_regs_missing(register_frame* frame, stack_trace_record* record);

}  // namespace kern
