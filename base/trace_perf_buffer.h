#pragma once
// Per-CPU buffers in which trace events build the records they hand to performance events,
// one per context level (task, soft interrupt, interrupt, NMI), so that an event fired from
// an interrupt never overwrites the record a task is still filling.
#include "base/types.h"

namespace kern {

struct register_frame;

constexpr u32 trace_perf_buffer_size = 2048;
constexpr int trace_perf_levels = 4;

// The four buffers, each trace_perf_buffer_size bytes for every CPU in a row; null while no
// trace event has a performance-event user (their owner allocates and frees them).
extern u8* counter_trace_buffers[trace_perf_levels];

// A record of `size` bytes (at most trace_perf_buffer_size) with the common header filled,
// and its recursion context in *rctx; null when this CPU's level is busy or no buffers exist.
void* trace_perf_buffer_prepare(u32 size, u16 type, register_frame* regs, int* rctx);
// Hands the level back (event_tracepoint_deliver does, when it is done with the record).
void trace_perf_recursion_put(int rctx);

}  // namespace kern
