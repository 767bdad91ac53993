// Asking user space for a module: the name formatted into the loader's limit, then the
// helper program's request (core/kernel/user_helper.cpp holds the runaway limit).
#include <cstdarg>

#include "base/lib/format.h"
#include "core/kernel/user_helper.h"
#include "services/module.h"
#include "services/module_record.h"
#include "vfs/exec/exec_init.h"

namespace kern {

int module_load_request_format(bool wait, const char* format, ...) {
    char name[module_name_length];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(name, sizeof name, format, ap);
    va_end(ap);
    if (n < 0 || n > int(module_name_length - 1)) return -enametoolong;
    // Start-up's own requests (a file-system type asked before it is registered) come before
    // any user program can run the loader: waiting for one would never end.
    if (!init_program_released()) return -ebusy;
    return module_loader_request(wait, name);
}

int module_load_request(const char* name) { return module_load_request_format(true, "%s", name); }

}  // namespace kern
