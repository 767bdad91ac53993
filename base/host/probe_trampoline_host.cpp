// The host build's return-probe trampoline: only its address matters to the tests, which call
// probe_return_dispatch themselves with a frame of their own.
#include "base/probes/probe.h"

extern "C" void probe_return_trampoline() {}
