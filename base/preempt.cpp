#include "base/preempt.h"

#include "core/kernel/soft_interrupt.h"

namespace kern {

void local_bh_enable() {
    // Keep one preemption unit while pending soft interrupts run, so the thread is not
    // switched away between the drop of the disable count and their processing.
    preempt_sub(softirq_disable_unit - preempt_unit);
    if (!in_interrupt() && softirq_pending()) softirq_run_pending();
    preempt_enable();
}

}  // namespace kern
