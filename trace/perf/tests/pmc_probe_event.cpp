// A trace event of the tests' own for the trace-point performance events: one u32 field on a
// trace point of its own (kept apart from the ring headers the performance tests include).
#include "trace/events/event_class.h"
#include "trace/perf/tests/pmc_probe_event.h"

namespace kern {

KERN_TRACEPOINT_DEFINE(pmc_probe_point);

namespace {

struct probe_layout {
    static constexpr event_field fields[] = {{"u32", "value", 12, 4}};
    static constexpr u32 fixed_size = 16;
};
using probe_class = event_class<probe_layout, u32>;
trace_event_family probe_family = probe_class::family("probe");

}  // namespace

trace_event_desc pmc_probe_desc;

int pmc_probe_install() {
    probe_family.fields = {nullptr, nullptr};
    list_init(&probe_family.fields);
    pmc_probe_desc = {.family = &probe_family, .name = "pmc_probe_point"};
    if (int rc = probe_family.raw_init(&pmc_probe_desc)) return rc;
    if (int rc = probe_family.fields_declare(&pmc_probe_desc)) return rc;
    list_add(&pmc_probe_desc.link, &trace_event_list);
    return 0;
}

void pmc_probe_fire(u32 value) { tracepoint_fire(tracepoint_pmc_probe_point, value); }

}  // namespace kern
