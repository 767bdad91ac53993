#pragma once
// The kernel profiler's per-tick hook: counts the interrupted kernel instruction when CPU
// profiling (type 1) is the profiling mode. Until the profiler's counters exist profiling is
// off and the hook does nothing.
#include "base/types.h"

namespace kern {

extern u32 profiling_mode;  // 0 off
void profiler_tick_sample(u32 type);

}  // namespace kern
