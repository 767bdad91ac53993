#pragma once
// The consoles' trace point. Probes are void probe(void* data, <arguments>); the site passes
// exactly these argument types:
//   console (const char* ring, u32 start, u32 end, u32 size)
//           a range [start, end) of the log ring of that size (a power of two; positions only
//           grow, a character's index is pos & (size - 1)), before the consoles get it
#include "trace/tracepoint.h"

namespace kern {

extern tracepoint_record tracepoint_console;

}  // namespace kern
