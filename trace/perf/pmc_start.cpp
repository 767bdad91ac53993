// Start-up: the units every system has, and the CPU-down and reboot chains.
#include "base/init_calls.h"
#include "trace/perf/pmc.h"

namespace kern {

int x86_counters_register();

namespace {

int event_core_init() {
    event_max_sample_rate_changed();
    if (int rc = x86_counters_register()) return rc;
    return software_units_register();
}

}  // namespace

KERN_INIT_CALL(event_core_init);

}  // namespace kern
