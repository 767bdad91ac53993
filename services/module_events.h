#pragma once
// The module trace points: a module loaded and freed, its references taken and dropped, and
// a module asked of user space. Sites pass exactly these argument types.
#include "trace/tracepoint.h"

namespace kern {

struct module_record;

// (const module_record*)
extern tracepoint_record tracepoint_module_load, tracepoint_module_free;
// (const module_record*, u32 caller address)
extern tracepoint_record tracepoint_module_get, tracepoint_module_put;
// (const char* name, u32 wait, u32 caller address)
extern tracepoint_record tracepoint_module_request;

}  // namespace kern
