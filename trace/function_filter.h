#pragma once
// Function filters of a function-tracer client, as event filters on the function-record
// event hand them over (trace/function/function_filter.cpp).
#include "base/types.h"

namespace kern {

struct fnhook_ops;

// Adds the functions matching pattern[0..length) to the client's filter (filter 1) or no-trace
// list (0), first emptying it when `reset` is set. 0, -19, -12, -22 (nothing matched).
int fnhook_set_filter(fnhook_ops* ops, const char* pattern, s32 length, int reset, int filter);

}  // namespace kern
