#include "core/soft_interrupt.h"

namespace kern {

bool softirq_pending() { return false; }
void softirq_run_pending() {}

}  // namespace kern
