#pragma once
// The function tracer's pause word: nonzero while function tracing is paused (the entry stub
// then calls nothing). Work that must not be traced raises it and lowers it after, counted.
// A stop for good is a flag of its own, so no lowering ever undoes it.
#include "base/types.h"

namespace kern {

extern s32 function_trace_paused;
extern s32 function_trace_stopped;
inline void function_trace_pause_raise() { __atomic_fetch_add(&function_trace_paused, 1, __ATOMIC_SEQ_CST); }
inline void function_trace_pause_lower() { __atomic_fetch_sub(&function_trace_paused, 1, __ATOMIC_SEQ_CST); }
// What the entry stub tests before it calls the tracer function.
inline bool function_trace_is_paused() {
    return __atomic_load_n(&function_trace_paused, __ATOMIC_RELAXED) || __atomic_load_n(&function_trace_stopped, __ATOMIC_RELAXED);
}

}  // namespace kern
