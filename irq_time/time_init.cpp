// Start-up of the timers and time keeping.
#include "base/init_calls.h"
#include "irq_time/wheel_timer.h"

namespace kern {

namespace {

int time_subsystem_init() {
    wheel_softirq_install();
    return 0;
}
KERN_INIT_CALL(time_subsystem_init);

}  // namespace

}  // namespace kern
