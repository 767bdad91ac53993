#include "x86/tsc_least.h"

#include "base/log.h"

namespace kern {

bool tsc_unstable;

void tsc_mark_unstable(const char* reason) {
    if (tsc_unstable) return;
    tsc_unstable = true;
    log_printf(KERN_INFO "TSC marked unstable: %s\n", reason);
}

}  // namespace kern
