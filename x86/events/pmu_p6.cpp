// The P6-family counter model: two counters whose event-select registers are 0x186 and 0x187;
// the enable bit of the first one starts and stops both, so the unit's enable and disable touch
// only that bit, and a single event is parked on the no-op selector instead.
#include "base/msr_access.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/events/pmu.h"

namespace kern {

namespace {

constexpr u32 msr_p6_eventsel0 = 0x186, msr_p6_counter0 = 0xc1;
// An event that never happens: what a stopped counter counts.
constexpr u64 p6_nop_selector = 0x2e;
constexpr int p6_generic_events = 8;

// Cycles, instructions, cache references (level-two requests) and misses (lines in), branches,
// branch misses, bus cycles; no reference cycles.
constexpr u64 p6_selectors[p6_generic_events] = {0x0079, 0x00c0, 0x0f2e, 0x0124, 0x00c4, 0x00c5, 0x0062, 0};

// Cache events by cache, operation and result; 0 where no event counts it, all ones where the
// combination means nothing. Data memory references count loads and stores together (the read
// row); level-two loads and stores qualified by the line's state count misses as state I.
constexpr u64 no = 0, inv = pmc_cache_invalid;
constexpr pmu_cache_table p6_cache = {
    {{0x0043, no}, {no, no}, {no, no}},          // L1D: data memory references
    {{0x0080, 0x0081}, {inv, inv}, {no, no}},    // L1I: fetches, fetch misses
    {{0x0f29, 0x0129}, {0x0f2a, 0x012a}, {no, no}},  // L2: data loads and stores, any state and state I
    {{no, no}, {no, no}, {no, no}},              // DTLB
    {{0x0080, 0x0085}, {inv, inv}, {inv, inv}},  // ITLB: fetches, misses
    {{0x00c4, 0x00c5}, {inv, inv}, {inv, inv}},  // branches retired, mispredicted
    {{no, no}, {no, no}, {no, no}},              // node
};

u64 p6_event_map(int generic) {
    if (generic < 0 || generic >= p6_generic_events) return ~0ull;
    return p6_selectors[generic];
}

u64 unit_enable_bit() { return this_cpu(pmu_cpu_hw).enabled ? evsel_enable : 0; }

void p6_disable_all() {
    u64 v = msr_read(msr_p6_eventsel0);
    msr_write(msr_p6_eventsel0, v & ~evsel_enable);
}

void p6_enable_all(int) {
    u64 v = msr_read(msr_p6_eventsel0);
    msr_write(msr_p6_eventsel0, (v | evsel_enable) & 0xffffffffull);
}

void p6_enable_event(pmc_event* e) { msr_write(e->hw.config_base, e->hw.config | unit_enable_bit()); }

void p6_disable_event(pmc_event* e) { msr_write(e->hw.config_base, p6_nop_selector | unit_enable_bit()); }

pmc_constraint* p6_get_constraints(pmc_cpu_hw*, pmc_event*) { return &pmu_unconstrained; }

}  // namespace

int pmu_p6_model_init() {
    const cpu_descriptor* c = &boot_cpu_info;
    // Pentium Pro to Pentium M; later family-6 parts describe their counters in leaf 0xA.
    if (c->vendor != cpu_vendor_intel || c->family != 6 || c->model > 0xe) return -19;
    x86_pmu = {};
    x86_pmu.name = "P6";
    x86_pmu.interrupt_handler = pmu_common_interrupt;
    x86_pmu.enable_all = p6_enable_all;
    x86_pmu.disable_all = p6_disable_all;
    x86_pmu.enable_event = p6_enable_event;
    x86_pmu.disable_event = p6_disable_event;
    x86_pmu.configure = pmu_common_configure;
    x86_pmu.schedule_events = pmu_events_schedule;
    x86_pmu.get_constraints = p6_get_constraints;
    // The common configuration takes the raw selector: the architectural fields.
    x86_pmu.format_attrs = pmu_arch_format_attrs;
    x86_pmu.eventsel_base = msr_p6_eventsel0;
    x86_pmu.counter_base = msr_p6_counter0;
    x86_pmu.event_map = p6_event_map;
    x86_pmu.max_events = p6_generic_events;
    x86_pmu.cache_table = p6_cache;
    x86_pmu.counters = 2;
    // The counters are 40 bits, but a write sets only the low 32 and copies bit 31 above.
    x86_pmu.width = 32;
    x86_pmu.counter_mask = (1ull << 32) - 1;
    x86_pmu.max_period = (1ull << 31) - 1;
    x86_pmu.interrupt_capable = 1;
    pmu_unconstrained = {.mask = 0x3, .code = 0, .selector_mask = 0, .weight = 2, .overlap = 0};
    pmu_empty_constraint = {};
    return 0;
}

}  // namespace kern
