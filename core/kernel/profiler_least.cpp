// The least profiler: the switch stays off (no counters or buffers exist to set it up), so the
// tick's sample is never taken.
#include "core/kernel/profiler.h"

namespace kern {

u32 profiling_mode;

void profiler_tick_sample(u32 type) {
    if (__atomic_load_n(&profiling_mode, __ATOMIC_RELAXED) != type) return;
}

}  // namespace kern
