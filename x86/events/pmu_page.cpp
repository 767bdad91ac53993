// The processor's part of a ring's control page. No model here grants user counter reads, and
// the time conversion is not offered: both capability bits stay clear, so a reader takes counts
// and times from the fields only.
#include "trace/perf/pmc_ring.h"
#include "x86/events/pmu.h"

namespace kern {

void pmc_arch_page_fill(pmc_event*, pmc_control_page* page, u64) {
    page->capabilities = 0;
    page->counter_width = 0;
    page->time_shift = 10;
    page->time_multiplier = 0;
    page->time_offset = 0;
}

}  // namespace kern
