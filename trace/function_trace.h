#pragma once
// The function tracer's pause word: nonzero while function tracing is paused (the entry stub
// then calls nothing). Work that must not be traced raises it and lowers it after, counted,
// so a pause for good set meanwhile stays in force.
#include "base/types.h"

namespace kern {

extern s32 function_trace_paused;
inline void function_trace_pause_raise() { __atomic_fetch_add(&function_trace_paused, 1, __ATOMIC_SEQ_CST); }
inline void function_trace_pause_lower() { __atomic_fetch_sub(&function_trace_paused, 1, __ATOMIC_SEQ_CST); }

}  // namespace kern
