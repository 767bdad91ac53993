// The AMD counter model: four general counters with one event-select and one counter register
// each. Events of the north bridge (event code bits 5-7 all set) count for the whole node, so
// the cores of a node share one owner table: such an event holds one counter number on every
// core of its node at once. Family 0x15 has six counters in an interleaved bank, no shared
// state, and fixed counter sets by event code.
#include "base/log.h"
#include "base/msr_access.h"
#include "base/sched_api.h"
#include "core/kernel/cpu_hotplug.h"
#include "memory/objects/sized_alloc.h"
#include "sched/core/run_queue.h"
#include "sched/waits/notifier.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/events/pmu_amd.h"

namespace kern {

KERN_PERCPU(amd_nb_state*, amd_nb);
KERN_PERCPU(u64, amd_virt_clear_mask);

namespace {

constexpr u32 msr_k7_eventsel0 = 0xc0010000, msr_k7_counter0 = 0xc0010004;
constexpr u32 msr_f15_eventsel0 = 0xc0010200, msr_f15_counter0 = 0xc0010201;
constexpr int amd_generic_events = 8;

// Cycles, instructions, cache references and misses (data cache), branches, branch misses;
// no bus or reference cycles.
constexpr u64 amd_selectors[amd_generic_events] = {0x0076, 0x00c0, 0x0040, 0x0041, 0x00c2, 0x00c3, 0, 0};

// Cache events by cache, operation (read, write, prefetch) and result (access, miss); 0 where
// the processor has no event for it, all ones where the combination means nothing. The data
// cache's access and miss events count loads and stores together: they stand in the read row.
constexpr u64 no = 0, inv = pmc_cache_invalid;
constexpr pmu_cache_table amd_cache = {
    {{0x0040, 0x0041}, {no, no}, {0x0267, no}},  // L1D: accesses, misses; prefetch attempts
    {{0x0080, 0x0081}, {inv, inv}, {no, no}},    // L1I: fetches, misses
    {{0x037d, 0x037e}, {0x017f, no}, {no, no}},  // L2: instruction and data fill requests and misses; fills
    {{0x0040, 0x0746}, {no, no}, {no, no}},      // DTLB: data accesses, misses in both levels
    {{0x0080, 0x0385}, {inv, inv}, {inv, inv}},  // ITLB: fetches, misses in both levels
    {{0x00c2, 0x00c3}, {inv, inv}, {inv, inv}},  // branches retired, mispredicted
    {{no, no}, {no, no}, {no, no}},              // node
};
// Family 0x15: its own miss and fill events; those not known for sure are left out.
constexpr pmu_cache_table amd_f15_cache = {
    {{0x0040, 0x0141}, {no, no}, {no, no}},
    {{0x0080, 0x0081}, {inv, inv}, {no, no}},
    {{0x037d, 0x037e}, {no, no}, {no, no}},
    {{0x0040, no}, {no, no}, {no, no}},
    {{0x0080, 0x0385}, {inv, inv}, {inv, inv}},
    {{0x00c2, 0x00c3}, {inv, inv}, {inv, inv}},
    {{no, no}, {no, no}, {no, no}},
};

// Bits of a raw selector the model takes: event, unit mask, edge, invert, counter mask, and
// event code bits 8-11 in the high word.
constexpr u64 amd_raw_mask = evsel_raw_mask | (0xfull << 32);

// Those fields as the unit's format files: the event code is twelve bits in two places.
pmu_format_attr amd_format[] = {
    pmu_format("event", "config:0-7,32-35"), pmu_format("unit_mask", "config:8-15"),
    pmu_format("edge", "config:18"),         pmu_format("invert", "config:23"),
    pmu_format("counter_mask", "config:24-31"),
};
kofs_attribute* amd_format_attrs[] = {&amd_format[0].attr.attr, &amd_format[1].attr.attr, &amd_format[2].attr.attr,
                                      &amd_format[3].attr.attr, &amd_format[4].attr.attr, nullptr};

u64 amd_event_map(int generic) {
    if (generic < 0 || generic >= amd_generic_events) return ~0ull;
    return amd_selectors[generic];
}

bool multi_core() { return boot_cpu_info.max_cores >= 2; }
bool family_15() { return boot_cpu_info.family == 0x15; }

int amd_configure(pmc_event* e) {
    if (e->attr.sample_content & sample_branches) return -95;
    if (int rc = pmu_common_configure(e)) return rc;
    pmc_hw_state* hw = &e->hw;
    if (e->attr.kind == pmc_kind_raw) hw->config |= e->attr.selector & amd_raw_mask;
    u64 f = e->attr.flags;
    bool skip_host = f & pmc_skip_host, skip_guest = f & pmc_skip_guest;
    if (skip_host && skip_guest) hw->config &= ~(evsel_user | evsel_kernel);  // counts nothing
    else if (skip_host) hw->config |= amd_guest_only;
    else if (skip_guest) hw->config |= amd_host_only;
    return 0;
}

bool amd_event_is_nb(const pmc_event* e) { return (e->hw.config & 0xe0) == 0xe0; }

// Claims a counter of the node's owner table for the event, or gives the one it holds.
pmc_constraint* amd_nb_constraint(amd_nb_state* nb, pmc_event* e) {
    int first_free = -1;
    for (int i = 0; i < x86_pmu.counters; i++) {
        pmc_event* owner = __atomic_load_n(&nb->owners[i], __ATOMIC_ACQUIRE);
        if (owner == e) return &nb->constraints[i];
        if (!owner && first_free < 0) first_free = i;
    }
    int prev = e->hw.index;
    int start = prev >= 0 && prev < x86_pmu.counters ? prev : first_free >= 0 ? first_free : 0;
    for (int k = 0; k < x86_pmu.counters; k++) {
        int i = (start + k) % x86_pmu.counters;
        pmc_event* none = nullptr;
        if (__atomic_compare_exchange_n(&nb->owners[i], &none, e, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return &nb->constraints[i];
    }
    return &pmu_empty_constraint;
}

pmc_constraint* amd_get_constraints(pmc_cpu_hw*, pmc_event* e) {
    amd_nb_state* nb = this_cpu(amd_nb);
    if (!nb || nb->node_id == -1 || !amd_event_is_nb(e)) return &pmu_unconstrained;
    return amd_nb_constraint(nb, e);
}

void amd_put_constraints(pmc_cpu_hw*, pmc_event* e) {
    amd_nb_state* nb = this_cpu(amd_nb);
    if (!nb || !amd_event_is_nb(e)) return;
    for (int i = 0; i < x86_pmu.counters; i++) {
        pmc_event* held = e;
        if (__atomic_compare_exchange_n(&nb->owners[i], &held, nullptr, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            break;
    }
}

// Family 0x15's counter sets: A any of the six, B counters 0-2, C counter 0, D counters 3-5,
// E counters 3-4, F counters 1-2. Each set nests in or misses the others.
constexpr u64 f15_mask_a = 0x3f, f15_mask_b = 0x07, f15_mask_c = 0x01, f15_mask_d = 0x38, f15_mask_e = 0x18,
              f15_mask_f = 0x06;
constexpr s32 bits_in(u64 v) {
    s32 n = 0;
    for (; v; v &= v - 1) n++;
    return n;
}
constexpr pmc_constraint constraint_of(u64 mask) {
    return {.mask = mask, .code = 0, .selector_mask = 0, .weight = bits_in(mask), .overlap = 0};
}
pmc_constraint f15_set_a = constraint_of(f15_mask_a), f15_set_b = constraint_of(f15_mask_b),
               f15_set_c = constraint_of(f15_mask_c), f15_set_d = constraint_of(f15_mask_d),
               f15_set_e = constraint_of(f15_mask_e), f15_set_f = constraint_of(f15_mask_f);

bool more_than_one_bit(u64 v) { return v & (v - 1); }

pmc_constraint* f15_constraint(u64 config) {
    u64 code = (config & 0xff) | ((config >> 24) & 0xf00);
    u64 unit_mask = (config >> 8) & 0xff;
    switch (code & 0xf0) {
    case 0x00:
    case 0x10:
        switch (code) {
        // Floating-point operations by kind: one kind counts anywhere, several on counter 0.
        case 0x000:
            return more_than_one_bit(unit_mask) ? &f15_set_c : &f15_set_a;
        // Retired serialising operations: both halves of the mask at once only on counter 0.
        case 0x003:
            return (unit_mask & 0xf0) && (unit_mask & 0x0f) ? &f15_set_c : &f15_set_a;
        default:
            return &f15_set_a;
        }
    case 0x20:
    case 0x30:
    case 0x40:
    case 0x50:
    case 0xc0:
        switch (code) {
        case 0x023: case 0x043: case 0x045: case 0x046: case 0x054: case 0x055:
            return &f15_set_b;
        case 0x1c0:
            return &f15_set_a;
        case 0x02d:
            return &f15_set_c;
        case 0x02e:
            return &f15_set_e;
        case 0x031:
            return more_than_one_bit(unit_mask) ? &pmu_empty_constraint : &f15_set_b;
        default:
            return &f15_set_d;
        }
    case 0x60:
    case 0x70:
    case 0x80:
    case 0x90:
    case 0xd0:
        switch (code) {
        case 0x08f: case 0x187: case 0x188:
            return &f15_set_f;
        case 0x0db: case 0x0dc: case 0x0dd: case 0x0de: case 0x0df: case 0x1d6: case 0x1d8:
            return &f15_set_d;
        default:
            return &f15_set_b;
        }
    default:
        return &pmu_empty_constraint;
    }
}

pmc_constraint* f15_get_constraints(pmc_cpu_hw*, pmc_event* e) { return f15_constraint(e->hw.config); }

// The enable path drops the bits the virtualisation setting clears (host-only while off).
u64 select_value(const pmc_event* e) { return (e->hw.config | evsel_enable) & ~this_cpu(amd_virt_clear_mask); }

void amd_enable_all(int) {
    pmc_cpu_hw* cpuc = &this_cpu(pmu_cpu_hw);
    for (int i = 0; i < x86_pmu.counters; i++)
        if (cpuc->active_mask & pmu_bit(i)) msr_write(pmu_eventsel_address(i), select_value(cpuc->events[i]));
}

void amd_disable_all() {
    pmc_cpu_hw* cpuc = &this_cpu(pmu_cpu_hw);
    for (int i = 0; i < x86_pmu.counters; i++) {
        if (!(cpuc->active_mask & pmu_bit(i))) continue;
        u64 v = msr_read(pmu_eventsel_address(i));
        if (v & evsel_enable) msr_write(pmu_eventsel_address(i), v & ~evsel_enable);
    }
}

void amd_enable_event(pmc_event* e) {
    if (this_cpu(pmu_cpu_hw).enabled) msr_write(e->hw.config_base, select_value(e));
}

void amd_disable_event(pmc_event* e) { msr_write(e->hw.config_base, e->hw.config); }

bool warned_state_exists, warned_node;

// 0, or -12 when the state cannot be allocated.
int amd_cpu_state_prepare(int cpu) {
    if (per_cpu(amd_nb, cpu)) {
        if (!warned_state_exists) {
            warned_state_exists = true;
            log_printf(KERN_WARNING "x86 counters: CPU %d already has north-bridge state\n", cpu);
        }
        return 0;
    }
    if (!multi_core()) return 0;
    auto* nb = static_cast<amd_nb_state*>(sized_alloc(sizeof(amd_nb_state), alloc_kernel | alloc_zero));
    if (!nb) return -12;
    nb->node_id = -1;
    for (int i = 0; i < pmu_max_events; i++) nb->constraints[i] = constraint_of(pmu_bit(i));
    per_cpu(amd_nb, cpu) = nb;
    return 0;
}

void amd_cpu_prepare(int cpu) { amd_cpu_state_prepare(cpu); }

void amd_cpu_starting(int cpu) {
    per_cpu(amd_virt_clear_mask, cpu) = amd_host_only;
    if (!multi_core() || family_15()) return;
    amd_nb_state* own = per_cpu(amd_nb, cpu);
    if (!own) return;
    u16 node = amd_node_id_of_cpu(cpu);
    if (node == 0xffff && !warned_node) {
        warned_node = true;
        log_printf(KERN_WARNING "x86 counters: CPU %d has no valid node id\n", cpu);
    }
    amd_nb_state* nb = own;
    for (int other = 0; other < max_cpus; other++) {
        if (other == cpu || !cpu_is_online(other)) continue;
        amd_nb_state* theirs = per_cpu(amd_nb, other);
        if (theirs && theirs->node_id == int(node)) {
            nb = theirs;
            break;
        }
    }
    if (nb != own) {
        object_free(own);
        per_cpu(amd_nb, cpu) = nb;
    }
    nb->node_id = int(node);
    nb->references++;
}

void amd_cpu_dead(int cpu) {
    if (!multi_core()) return;
    amd_nb_state* nb = per_cpu(amd_nb, cpu);
    if (!nb) return;
    per_cpu(amd_nb, cpu) = nullptr;
    if (nb->node_id == -1 || --nb->references <= 0) object_free(nb);
}

int amd_cpu_notify(notify_block*, unsigned long event, void* data) {
    int cpu = int(reinterpret_cast<uptr>(data));
    switch (event & ~cpu_event_frozen) {
    case cpu_event_prepare_up:
        // Without the node's owner table two cores could program one north-bridge counter.
        return notify_from_errno(amd_cpu_state_prepare(cpu));
    case cpu_event_online:
        amd_cpu_starting(cpu);
        break;
    case cpu_event_up_canceled:
    case cpu_event_dead:
        amd_cpu_dead(cpu);
        break;
    }
    return 1;
}

notify_block amd_cpu_block = {amd_cpu_notify, nullptr, 0};
bool amd_notifier_added;

}  // namespace

void amd_virtualisation(bool on) {
    irq_guard guard;
    this_cpu(amd_virt_clear_mask) = on ? 0 : amd_host_only;
    amd_disable_all();
    amd_enable_all(0);
}

pmc_constraint* amd_f15_constraint_of(u64 config) { return f15_constraint(config); }

int amd_model_cpus_attach() {
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!cpu_is_online(cpu)) continue;
        if (amd_cpu_state_prepare(cpu)) {
            amd_model_cpus_detach();
            return -12;
        }
        amd_cpu_starting(cpu);
    }
    if (!amd_notifier_added && !cpu_notifier_add(&amd_cpu_block)) amd_notifier_added = true;
    return 0;
}

void amd_model_cpus_detach() {
    if (amd_notifier_added) {
        cpu_notifier_remove(&amd_cpu_block);
        amd_notifier_added = false;
    }
    for (int cpu = 0; cpu < max_cpus; cpu++)
        if (per_cpu(amd_nb, cpu)) amd_cpu_dead(cpu);
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        per_cpu(amd_nb, cpu) = nullptr;
        per_cpu(amd_virt_clear_mask, cpu) = 0;
    }
}

int pmu_amd_model_init() {
    const cpu_descriptor* c = &boot_cpu_info;
    if (c->vendor != cpu_vendor_amd || c->family < 6) return -19;
    x86_pmu = {};
    x86_pmu.name = "AMD";
    x86_pmu.interrupt_handler = pmu_common_interrupt;
    x86_pmu.enable_all = amd_enable_all;
    x86_pmu.disable_all = amd_disable_all;
    x86_pmu.enable_event = amd_enable_event;
    x86_pmu.disable_event = amd_disable_event;
    x86_pmu.configure = amd_configure;
    x86_pmu.schedule_events = pmu_events_schedule;
    x86_pmu.event_map = amd_event_map;
    x86_pmu.max_events = amd_generic_events;
    x86_pmu.width = 48;
    x86_pmu.counter_mask = (1ull << 48) - 1;
    x86_pmu.max_period = (1ull << 47) - 1;
    x86_pmu.interrupt_capable = 1;
    x86_pmu.format_attrs = amd_format_attrs;
    if (family_15()) {
        x86_pmu.counters = 6;
        x86_pmu.eventsel_base = msr_f15_eventsel0;
        x86_pmu.counter_base = msr_f15_counter0;
        x86_pmu.register_stride = 2;
        x86_pmu.get_constraints = f15_get_constraints;
        x86_pmu.cache_table = amd_f15_cache;
    } else {
        x86_pmu.counters = 4;
        x86_pmu.eventsel_base = msr_k7_eventsel0;
        x86_pmu.counter_base = msr_k7_counter0;
        x86_pmu.get_constraints = amd_get_constraints;
        x86_pmu.put_constraints = amd_put_constraints;
        x86_pmu.cache_table = amd_cache;
    }
    x86_pmu.cpu_prepare = amd_cpu_prepare;
    x86_pmu.cpu_starting = amd_cpu_starting;
    x86_pmu.cpu_dead = amd_cpu_dead;
    pmu_unconstrained = constraint_of((1ull << x86_pmu.counters) - 1);
    pmu_empty_constraint = {};
    return 0;
}

}  // namespace kern
