// Least form of the x86 counter unit until its driver and models are built: no model has been
// found (QEMU's TCG, for one, has no counters that move), so the unit takes hardware, cache and
// raw events and refuses them with -19, as the driver does without a model.
#include "trace/perf/pmc.h"
#include "trace/perf/pmc_ring.h"

namespace kern {

namespace {

int counters_init(pmc_event* e) {
    u32 k = e->attr.kind;
    if (k != pmc_kind_hardware && k != pmc_kind_cache && k != pmc_kind_raw) return -2;
    return -19;
}
int counters_add(pmc_event*, int) { return -19; }
void counters_event(pmc_event*, int) {}
void counters_read(pmc_event*) {}

pmc_unit_ops counters_unit = {.context_kind = context_kind_hardware, .event_init = counters_init,
                              .add = counters_add, .del = counters_event, .start = counters_event,
                              .stop = counters_event, .read = counters_read};

}  // namespace

// No counter a program could read, and the time conversion is not offered: both capability
// bits stay clear, so a reader takes counts and times from the fields only.
void pmc_arch_page_fill(pmc_event*, pmc_control_page* page, u64) {
    page->capabilities = 0;
    page->counter_width = 0;
    page->time_shift = 10;
    page->time_multiplier = 0;
    page->time_offset = 0;
}

int x86_counters_register() { return event_pmu_register(&counters_unit, "cpu", int(pmc_kind_raw)); }

}  // namespace kern
