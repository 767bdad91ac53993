// The no-op tracer: current when no other tracer was chosen; it records nothing itself, so
// the buffers carry only what events and messages write. Its two options exist to exercise
// the tracer option files: the first can be set, the second is always refused.
#include "base/log.h"
#include "trace/latency/latency.h"
#include "trace/trace_core.h"

namespace kern {

trace_array* nop_trace_array;

namespace {

constexpr u32 nop_accept = 1u << 0, nop_refuse = 1u << 1;

tracer_opt nop_opts[] = {
    {"test_nop_accept", nop_accept},
    {"test_nop_refuse", nop_refuse},
    {nullptr, 0},
};
tracer_option nop_flags = {0, nop_opts};

int nop_init(trace_array* tr) {
    nop_trace_array = tr;
    return 0;
}
void nop_reset(trace_array*) {}

}  // namespace

int nop_option_set(u32, u32 bit, int set) {
    if (bit == nop_accept) {
        log_printf(KERN_INFO "nop tracer: accept option now %d\n", set ? 1 : 0);
        return 0;
    }
    if (bit == nop_refuse) {
        log_printf(KERN_INFO "nop tracer: the refuse option cannot be changed\n");
        return -22;
    }
    return 0;
}

tracer_ops nop_tracer = {
    .name = "nop",
    .init = nop_init,
    .reset = nop_reset,
    .set_flag = nop_option_set,
    .flags = &nop_flags,
};

}  // namespace kern
