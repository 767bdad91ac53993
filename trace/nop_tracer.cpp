// The no-op tracer: current when no other tracer was chosen; it records nothing itself, so
// the buffers carry only what events and messages write.
#include "trace/trace_core.h"

namespace kern {

namespace {
int nop_init(trace_array*) { return 0; }
void nop_reset(trace_array*) {}
}  // namespace

tracer_ops nop_tracer = {
    .name = "nop",
    .init = nop_init,
    .reset = nop_reset,
};

}  // namespace kern
