// Least function filters: no function can be traced yet, so no pattern matches one.
// Replaced with the function tracer's filters.
#include "trace/function_filter.h"

namespace kern {

int fnhook_set_filter(fnhook_ops*, const char*, s32, int, int) { return -einval; }

}  // namespace kern
