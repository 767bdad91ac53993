#pragma once
// Trace points of task creation and naming. Probes are void probe(void* data, <arguments>);
// sites pass exactly these argument types:
//   task_new    (task_record* child, u32 clone_flags)   a task built, before it is returned
//   task_rename (task_record* task, const char* name)  under the task's pointer lock, old name still in place
#include "trace/tracepoint.h"

namespace kern {

extern tracepoint_record tracepoint_task_new;
extern tracepoint_record tracepoint_task_rename;

}  // namespace kern
