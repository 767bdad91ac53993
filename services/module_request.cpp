// Asking user space for a module: the name formatted into the loader's limit, then the
// helper program's request (core/kernel/user_helper.cpp holds the runaway limit).
#include <cstdarg>

#include "base/lib/format.h"
#include "core/kernel/user_helper.h"
#include "services/module.h"
#include "services/module_events.h"
#include "services/module_record.h"
#include "vfs/exec/exec_init.h"

namespace kern {

namespace {

// The caller is the one that asked, through either entry.
int request_formatted(bool wait, u32 caller, const char* format, va_list ap) {
    char name[module_name_length];
    int n = vsnprintf(name, sizeof name, format, ap);
    if (n < 0 || n > int(module_name_length - 1)) return -enametoolong;
    tracepoint_fire(tracepoint_module_request, static_cast<const char*>(name), u32(wait), caller);
    // Start-up's own requests (a file-system type asked before it is registered) come before
    // any user program can run the loader: waiting for one would never end.
    if (!init_program_released()) return -ebusy;
    return module_loader_request(wait, name);
}

int request_from(bool wait, u32 caller, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = request_formatted(wait, caller, format, ap);
    va_end(ap);
    return r;
}

}  // namespace

int module_load_request_format(bool wait, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = request_formatted(wait, u32(uptr(__builtin_return_address(0))), format, ap);
    va_end(ap);
    return r;
}

int module_load_request(const char* name) {
    return request_from(true, u32(uptr(__builtin_return_address(0))), "%s", name);
}

}  // namespace kern
