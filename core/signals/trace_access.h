#pragma once
// Who may inspect or trace whom: the check behind attaching a tracer, reading another
// process's memory and the process-information files.
#include "base/types.h"

namespace kern {

struct task_record;

// Access modes: reading, attaching; the no-audit bit asks for the quiet capability test.
constexpr u32 trace_mode_read = 1;
constexpr u32 trace_mode_attach = 2;
constexpr u32 trace_mode_no_audit = 4;

// Non-zero grants every access; nothing in the kernel sets it.
extern u32 trace_inspect_override;

// 0 when the running task may access `task` in `mode`, -1 (or the security layer's error)
// when not. The caller holds the task's pointer lock.
int trace_access_check(task_record* task, u32 mode);
// 1 when allowed, 0 when not; takes the task's pointer lock itself.
int trace_access_allowed(task_record* task, u32 mode);

}  // namespace kern
