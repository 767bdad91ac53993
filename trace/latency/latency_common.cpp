// What the latency tracers share: the boundary record of a section, the rule that says
// whether a latency is reported, the clock read and the options they run with.
#include "trace/latency/latency.h"
#include "trace/ring_buffer.h"
#include "trace/trace_clock.h"
#include "trace/trace_core.h"

namespace kern {

void latency_boundary_record(trace_array* tr, uptr ip, uptr caller, u32 flags, u32 preempt) {
    trace_function_record(tr, ip, caller, flags, preempt);
}

// With a threshold every latency at or over it is reported (each one a new snapshot);
// without, only one longer than the worst so far. Kept in 64 bits: a latency over 4.29 s
// must not wrap to a small one.
bool latency_qualifies(u64 delta) {
    u64 threshold = __atomic_load_n(&trace_threshold_ns, __ATOMIC_RELAXED);
    if (threshold) return delta >= threshold;
    return delta > __atomic_load_n(&trace_max_latency, __ATOMIC_RELAXED);
}

u64 latency_clock(trace_array* tr, int cpu) {
    if (!tr->ring) return tclock_local();
    return ring_clock_read(tr->ring, cpu);
}

u32 latency_options_enter() {
    u32 saved = trace_option_word;
    trace_option_set(trace_opt_overwrite, 1);
    trace_option_set(trace_opt_latency_format, 1);
    return saved;
}

// Written directly: the tracer still current refuses to clear the overwrite option.
void latency_options_leave(u32 saved) {
    constexpr u32 mask = trace_opt_overwrite | trace_opt_latency_format;
    __atomic_and_fetch(&trace_option_word, ~mask, __ATOMIC_RELAXED);
    __atomic_or_fetch(&trace_option_word, saved & mask, __ATOMIC_RELAXED);
    if (trace_global.ring) ring_overwrite_set(trace_global.ring, (saved & trace_opt_overwrite) != 0);
}

// The tracers of this folder, offered once the trace core is up (a tracer chosen at boot
// starts as it registers).
void latency_tracers_register() {
    for (tracer_ops* t : {&irqsoff_tracer, &preemptoff_tracer, &preemptirqsoff_tracer, &wakeup_tracer, &wakeup_rt_tracer})
        tracer_add(t);
}

}  // namespace kern
