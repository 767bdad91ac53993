// The trace option word: bit n is the option named at index n of the table below.
#include "base/lib/string.h"
#include "trace/events/event_framework.h"
#include "trace/ring_buffer.h"
#include "trace/trace_core.h"

namespace kern {

const char* const trace_option_names[] = {
    "parent", "sym-offset", "sym-addr", "verbose", "raw", "hex", "bin", "block", "stacktrace", "messages",
    "function-preempt", "spare", "annotate", "userstacktrace", "sym-userobj", "message-only", "context",
    "latency-format", "graph-time", "graph-abstime", "record-names", "overwrite", "stop-on-free", "irq-info",
    "record-tgid", nullptr,
};

int trace_option_set(u32 mask, int set) {
    bool now = trace_option_word & mask;
    if (now == bool(set)) return 0;
    tracer_ops* t = trace_current_tracer;
    if (t->flag_changed)
        if (int err = t->flag_changed(t, mask, set)) return err;
    if (set) __atomic_or_fetch(&trace_option_word, mask, __ATOMIC_RELAXED);
    else __atomic_and_fetch(&trace_option_word, ~mask, __ATOMIC_RELAXED);
    if ((mask & trace_opt_overwrite) && trace_global.ring) ring_overwrite_set(trace_global.ring, set);
    if (mask & trace_opt_record_cmd) events_command_recording_set(set);
    return 0;
}

int tracer_option_set(tracer_option* set, tracer_opt* opt, int on) {
    tracer_ops* t = trace_current_tracer;
    if (int err = t->set_flag(set->value, opt->bit, on)) return err;
    if (on) set->value |= opt->bit;
    else set->value &= ~opt->bit;
    return 0;
}

}  // namespace kern
