// Least form of the corrected-error interrupt's per-CPU switches until that interrupt is
// built: there is no interrupt to switch, only the poll timer to restart.
#include "x86/mce/mce.h"

namespace kern {

void mce_corrected_on_cpu_disable(void*) {}
void mce_corrected_on_cpu_enable(void* restart_timer) {
    if (restart_timer && *static_cast<int*>(restart_timer)) mce_poll_timer_start();
}

}  // namespace kern
