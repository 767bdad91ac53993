#pragma once
// The machine-check trace point: every record that reaches the log, before the decoders see it.
#include "trace/tracepoint.h"

namespace kern {

struct machine_check_record;

// (const machine_check_record*)
extern tracepoint_record tracepoint_machine_check_record;

}  // namespace kern
