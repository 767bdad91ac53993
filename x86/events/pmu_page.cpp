// The processor's part of a ring's control page. User counter reads stay off unless the unit's
// user-read setting grants them, and the time conversion is not offered: a reader then takes
// counts and times from the page's fields alone.
#include "trace/perf/pmc_ring.h"
#include "x86/events/pmu.h"

namespace kern {

void pmc_arch_page_fill(pmc_event*, pmc_control_page* page, u64) {
    page->capabilities = x86_pmu.user_read ? control_user_reads : 0;
    page->counter_width = x86_pmu.interrupt_handler ? u16(x86_pmu.width) : 0;
    page->time_shift = 10;
    page->time_multiplier = 0;
    page->time_offset = 0;
}

}  // namespace kern
