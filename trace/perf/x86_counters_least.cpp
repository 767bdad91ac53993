// Least form of the x86 counter unit until its driver and models are built: no model has been
// found (QEMU's TCG, for one, has no counters that move), so the unit takes hardware, cache and
// raw events and refuses them with -19, as the driver does without a model.
#include "trace/perf/pmc.h"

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

int x86_counters_register() { return event_pmu_register(&counters_unit, "cpu", int(pmc_kind_raw)); }

}  // namespace kern
