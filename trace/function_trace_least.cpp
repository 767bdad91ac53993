// Stands in for the function tracer until it is built: only its pause word.
#include "trace/function_trace.h"

namespace kern {

s32 function_trace_paused;

}  // namespace kern
