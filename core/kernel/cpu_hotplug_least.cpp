// The least hold on the online CPUs: CPUs only come up during start-up and never go offline,
// so there is nothing to keep a reader from.
#include "core/kernel/cpu_hotplug.h"

namespace kern {

void cpus_hold_online() {}
void cpus_release_online() {}

}  // namespace kern
