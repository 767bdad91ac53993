// The P4-family counter model: counters programmed through a CCCR and an ESCR each, the
// table of events with the ESCRs and counters each may use, its own scheduler (two events
// may not share an ESCR, and an event set up on one hardware thread moves to the other's
// bits when it runs there), and the overflow handler that reads the CCCRs' overflow flags.
#include "base/log.h"
#include "base/msr_access.h"
#include "base/preempt.h"
#include "core/identity/capability.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/events/pmu_p4.h"

namespace kern {

namespace {

constexpr u32 msr_p4_counter0 = 0x300, msr_p4_cccr0 = 0x360;
constexpr u32 msr_pebs_matrix_vert = 0x3f2;

// ESCR addresses (thread 0 / thread 1).
constexpr u32 bsu_escr0 = 0x3a0, bsu_escr1 = 0x3a1, fsb_escr0 = 0x3a2, fsb_escr1 = 0x3a3, cru_escr0 = 0x3b8,
              cru_escr1 = 0x3b9, cru_escr2 = 0x3cc, cru_escr3 = 0x3cd, tbpu_escr0 = 0x3c2, tbpu_escr1 = 0x3c3;

constexpr u32 op(u32 event_select, u32 escr_select) { return event_select << 8 | escr_select; }

}  // namespace

namespace {

struct p4_table {
    p4_event_entry e[p4_event_count];
};

// Only the events the generic map and tests need are filled; an index without registers is
// refused when configured.
constexpr p4_table p4_table_build() {
    p4_table t{};
    t.e[p4_global_power_events] = {op(0x13, 0x06), {fsb_escr0, fsb_escr1}, 0x1, 0, {{0, 1, -1}, {2, 3, -1}}};
    t.e[p4_execution_event] = {op(0x0c, 0x05), {cru_escr2, cru_escr3}, 0xff, 0, {{12, 13, 16}, {14, 15, 17}}};
    t.e[p4_instr_retired] = {op(0x02, 0x04), {cru_escr0, cru_escr1}, 0xf, 0, {{12, 13, 16}, {14, 15, 17}}};
    t.e[p4_bsq_cache_reference] = {op(0x0c, 0x07), {bsu_escr0, bsu_escr1}, 0x73f, 0, {{0, 1, -1}, {2, 3, -1}}};
    t.e[p4_retired_branch_type] = {op(0x04, 0x02), {tbpu_escr0, tbpu_escr1}, 0x1e, 0, {{4, 5, -1}, {6, 7, -1}}};
    t.e[p4_mispred_branch_retired] = {op(0x03, 0x04), {cru_escr0, cru_escr1}, 0x1, 0, {{12, 13, 16}, {14, 15, 17}}};
    t.e[p4_fsb_data_activity] = {op(0x17, 0x06), {fsb_escr0, fsb_escr1}, 0x3f, 1, {{0, 1, -1}, {2, 3, -1}}};
    t.e[p4_replay_event] = {op(0x09, 0x05), {cru_escr2, cru_escr3}, 0x3, 0, {{12, 13, 16}, {14, 15, 17}}};
    t.e[p4_instr_completed] = {op(0x07, 0x04), {cru_escr0, cru_escr1}, 0x3, 0, {{12, 13, 16}, {14, 15, 17}}};
    return t;
}
constexpr p4_table p4_table_built = p4_table_build();

}  // namespace

const p4_event_entry* const p4_events = p4_table_built.e;

namespace {

// Replay tagging of the precise metrics: the precise-enable and matrix register values.
struct p4_metric {
    u32 precise_enable, matrix;
};
constexpr p4_metric p4_metrics[p4_metric_count] = {
    {0, 0},          {0x01000001, 0x1}, {0x01000002, 0x1}, {0x01000004, 0x1}, {0x01000004, 0x2},
    {0x01000004, 0x3}, {0x01018000, 0x0}, {0x01000200, 0x1}, {0x01000400, 0x1}, {0x01000400, 0x2},
};

// Cycles can be counted two ways; when one's registers are taken the other may be free.
constexpr u64 alias_low_mask = 0x1fc0000, alias_high_mask = 0x7ffffff0;
constexpr u64 alias_compared = alias_high_mask << 32 | alias_low_mask;
constexpr u64 alias_a = p4_index_config(p4_global_power_events) | (1ull << 9) << 32;
constexpr u64 alias_b = p4_index_config(p4_execution_event) | (0xffull << 9) << 32 | 0xfc0000;

constexpr int p4_generic_events = 8;
// Cycles, instructions, cache references and misses, branches, branch misses, bus cycles.
constexpr u64 p4_generic[p4_generic_events] = {
    alias_a | p4_cccr_aliasable,
    p4_index_config(p4_instr_retired) | (0x3ull << 9) << 32,
    p4_index_config(p4_bsq_cache_reference) | (0x73full << 9) << 32,
    p4_index_config(p4_bsq_cache_reference) | (0x700ull << 9) << 32,
    p4_index_config(p4_retired_branch_type) | (0x1eull << 9) << 32,
    p4_index_config(p4_mispred_branch_retired) | (0x1ull << 9) << 32,
    p4_index_config(p4_fsb_data_activity) | (0x3full << 9) << 32,
    0,
};

// Cache events count retired loads and stores that were replayed for a miss, tagged by one of
// the metrics above (non-bogus replays, metric in the CCCR word's low bits); every other
// combination has no such metric. 0 unsupported, all ones meaningless.
constexpr u64 replay_metric(int metric) { return p4_index_config(p4_replay_event) | (0x1ull << 9) << 32 | u64(metric); }
constexpr u64 no = 0, inv = pmc_cache_invalid;
constexpr pmu_cache_table p4_cache = {
    {{no, replay_metric(1)}, {no, no}, {no, no}},                 // L1D: load misses retired
    {{no, no}, {inv, inv}, {no, no}},                             // L1I
    {{no, replay_metric(2)}, {no, no}, {no, no}},                 // L2: load misses retired
    {{no, replay_metric(3)}, {no, replay_metric(4)}, {no, no}},   // DTLB: load and store misses retired
    {{no, no}, {inv, inv}, {inv, inv}},                           // ITLB
    {{no, no}, {inv, inv}, {inv, inv}},                           // branches
    {{no, no}, {no, no}, {no, no}},                               // node
};

u64 escr_select_bits(int index) {
    return index < p4_event_count ? u64(p4_events[index].opcode & 0x7) << 13 : 0;
}

u64 p4_event_map(int generic) {
    if (generic < 0 || generic >= p4_generic_events) return ~0ull;
    u64 config = p4_generic[generic];
    return config ? config | escr_select_bits(p4_event_index(config)) : 0;
}

bool entry_present(const p4_event_entry* e) { return e->escr[0] != 0; }

// The raw selector's fields in the configuration word (pmu_p4.h): the ESCR's event (the table
// index), event mask and tag in the high word, the CCCR's compare, complement, threshold and
// edge and the precise metric in the low word. The privilege, thread and interrupt bits are
// configuration's own.
pmu_format_attr p4_format[] = {
    pmu_format("event", "config:57-62"),   pmu_format("event_mask", "config:41-56"),
    pmu_format("tag_value", "config:37-40"), pmu_format("tag_enable", "config:36"),
    pmu_format("edge", "config:24"),       pmu_format("threshold", "config:20-23"),
    pmu_format("complement", "config:19"), pmu_format("compare", "config:18"),
    pmu_format("metric", "config:0-5"),
};
kofs_attribute* p4_format_attrs[] = {&p4_format[0].attr.attr, &p4_format[1].attr.attr, &p4_format[2].attr.attr,
                                     &p4_format[3].attr.attr, &p4_format[4].attr.attr, &p4_format[5].attr.attr,
                                     &p4_format[6].attr.attr, &p4_format[7].attr.attr, &p4_format[8].attr.attr,
                                     nullptr};

// The CCCR's and ESCR's per-thread bits of a fresh configuration.
u64 thread_bits(int thread, const pmc_attributes* a) {
    bool user = !(a->flags & pmc_skip_user), kernel = !(a->flags & pmc_skip_kernel);
    u64 cccr = 3u << 16 | (thread ? p4_cccr_pmi_t1 : p4_cccr_pmi_t0);
    u64 escr = thread ? (kernel ? p4_escr_os_t1 : 0) | (user ? p4_escr_usr_t1 : 0)
                      : (kernel ? p4_escr_os_t0 : 0) | (user ? p4_escr_usr_t0 : 0);
    return escr << 32 | cccr | (thread ? p4_thread_bit : 0);
}

int raw_check(u64 selector) {
    int index = p4_event_index(selector);
    if (index >= p4_event_count || !entry_present(&p4_events[index])) return -22;
    const cpu_descriptor* c = &boot_cpu_info;
    if (index == p4_instr_completed && c->model != 3 && c->model != 4 && c->model != 6) return -22;
    if (p4_events[index].shared && threads_per_core == 2 && event_paranoia > 0 &&
        !capability_check(capability_sys_admin))
        return -13;
    u32 mask = u32(selector >> 41) & 0xffff;
    if (mask & ~p4_events[index].allowed_mask) return -22;
    if (selector & p4_cccr_precise) return -22;
    if ((selector & 0x3f) >= u64(p4_metric_count)) return -22;
    return 0;
}

int p4_configure(pmc_event* e) {
    pmc_attributes* a = &e->attr;
    if (pmu_config_precision(e) > 0) return -95;
    int thread;
    {
        preempt_guard guard;
        thread = p4_thread_of(this_cpu_id());
    }
    u64 config = thread_bits(thread, a);
    if (a->kind == pmc_kind_raw) {
        u64 selector = a->selector & (alias_high_mask << 32 | 0x1ff0fff);
        if (int rc = raw_check(selector)) return rc;
        config |= selector | escr_select_bits(p4_event_index(selector));
    } else if (a->kind == pmc_kind_cache) {
        u64 sel;
        if (int rc = pmu_cache_selector(a, &sel)) return rc;
        config |= sel | escr_select_bits(p4_event_index(sel));
    } else {
        if (a->selector >= u64(p4_generic_events)) return -22;
        u64 sel = p4_event_map(int(a->selector));
        if (!sel) return -2;
        if (a->selector == 4 && a->period_or_frequency == 1 && !(a->flags & pmc_by_frequency)) return -95;
        config |= sel;
    }
    e->hw.config = config;
    return pmu_period_setup(e);
}

// The other side of the alias pair, the rest of the word kept; 0 when the word is neither.
u64 alias_of(u64 config) {
    if (!(config & p4_cccr_aliasable)) return 0;
    u64 key = config & alias_compared;
    u64 other;
    if (key == alias_a) other = alias_b;
    else if (key == alias_b) other = alias_a;
    else return 0;
    u64 moved = (config & ~alias_compared) | other;
    // The ESCR select follows the event.
    return (moved & ~(0x7ull << 13)) | escr_select_bits(p4_event_index(moved));
}

bool warned_cascade;

void cccr_write_disabled(pmc_event* e) { msr_write(e->hw.config_base, u32(e->hw.config) & 0x7fffe000u); }

void p4_disable_event(pmc_event* e) { cccr_write_disabled(e); }

void p4_disable_all() {
    pmc_cpu_hw* cpuc = &this_cpu(pmu_cpu_hw);
    for (int i = 0; i < x86_pmu.counters; i++)
        if (cpuc->active_mask & pmu_bit(i)) cccr_write_disabled(cpuc->events[i]);
}

void p4_enable_event(pmc_event* e) {
    u64 config = e->hw.config;
    const p4_event_entry* entry = &p4_events[p4_event_index(config)];
    int thread = (config & p4_thread_bit) ? 1 : 0;
    if ((config & p4_cccr_cascade) && !warned_cascade) {
        warned_cascade = true;
        log_printf(KERN_WARNING "x86 counters: cascaded counters are not supported\n");
    }
    if (u32 metric = u32(config & 0x3f)) {
        msr_write(msr_precise_enable, p4_metrics[metric].precise_enable);
        msr_write(msr_pebs_matrix_vert, p4_metrics[metric].matrix);
    }
    // The ESCR: the table index gives way to the event select, the thread bit goes.
    u64 escr = (config >> 32) & ~(0x3full << 25) & 0x7fffffffull;
    escr |= u64(entry->opcode >> 8) << 25;
    msr_write(entry->escr[thread], escr);
    msr_write(e->hw.config_base, (u32(config) & ~0xfffu & ~p4_cccr_overflow) | p4_cccr_enable);
}

void p4_enable_all(int) {
    pmc_cpu_hw* cpuc = &this_cpu(pmu_cpu_hw);
    for (int i = 0; i < x86_pmu.counters; i++)
        if (cpuc->active_mask & pmu_bit(i)) p4_enable_event(cpuc->events[i]);
}

constexpr u64 p4_counter_top = 1ull << 39;

int p4_interrupt(register_frame* frame) {
    pmc_cpu_hw* cpuc = &this_cpu(pmu_cpu_hw);
    int handled = 0;
    for (int idx = 0; idx < x86_pmu.counters; idx++) {
        u64 bit = pmu_bit(idx);
        if (!(cpuc->active_mask & bit)) {
            if (cpuc->running_mask & bit) {
                cpuc->running_mask &= ~bit;
                handled++;
            }
            continue;
        }
        pmc_event* e = cpuc->events[idx];
        bool overflow = false;
        u64 cccr = msr_read(e->hw.config_base);
        if (cccr & p4_cccr_overflow) {
            overflow = true;
            msr_write(e->hw.config_base, cccr & ~u64(p4_cccr_overflow));
        }
        u64 raw = pmu_counter_update(e);
        if (!(raw & p4_counter_top)) overflow = true;
        if (!overflow) continue;
        handled++;
        if (!pmu_counter_set_period(e)) continue;
        if (event_overflow(e, 1, nullptr, frame)) e->unit->stop(e, 0);
    }
    if (handled) pmu_interrupt_counted();
    // Delivery masked the vector; the overflow flags are clear by now.
    pmu_vector_arm();
    return handled > 0;
}

// Counter 0 counting cycles for a moment: does it move?
int p4_counter_moves() {
    irq_guard guard;
    u32 escr_lo, escr_hi, cccr_lo, cccr_hi, lo = 0, hi = 0;
    if (msr_read_safe(fsb_escr0, &escr_lo, &escr_hi) || msr_read_safe(msr_p4_cccr0, &cccr_lo, &cccr_hi)) return -19;
    u32 escr = 0x13u << 25 | 1u << 9 | p4_escr_os_t0 | p4_escr_usr_t0;
    u32 cccr = (p4_events[p4_global_power_events].opcode & 7) << 13 | 3u << 16 | p4_cccr_enable;
    int rc = msr_write_safe(msr_p4_counter0, 0, 0);
    if (!rc) rc = msr_write_safe(fsb_escr0, escr, 0);
    if (!rc) rc = msr_write_safe(msr_p4_cccr0, cccr, 0);
    for (int i = 0; i < 1000; i++) asm volatile("" ::: "memory");
    if (!rc) rc = msr_read_safe(msr_p4_counter0, &lo, &hi);
    msr_write_safe(msr_p4_cccr0, cccr_lo, cccr_hi);
    msr_write_safe(fsb_escr0, escr_lo, escr_hi);
    msr_write_safe(msr_p4_counter0, 0, 0);
    if (rc) return -19;
    return (lo | (hi & 0xff)) ? 0 : -19;
}

pmc_constraint* p4_get_constraints(pmc_cpu_hw*, pmc_event* e) {
    static pmc_constraint any = {.mask = (1ull << p4_counter_count) - 1, .code = 0, .selector_mask = 0,
                                 .weight = p4_counter_count, .overlap = 0};
    return entry_present(&p4_events[p4_event_index(e->hw.config)]) ? &any : &pmu_empty_constraint;
}

}  // namespace

int p4_thread_of(int cpu) {
    if (threads_per_core != 2) return 0;
    u32 siblings = per_cpu(cpu_thread_siblings_mask, cpu);
    if (!siblings) return 0;
    return __builtin_ctz(siblings) == cpu ? 0 : 1;
}

u64 p4_thread_swap(u64 config) {
    u32 low = u32(config), high = u32(config >> 32);
    u32 pmi = low & (p4_cccr_pmi_t0 | p4_cccr_pmi_t1);
    low = (low & ~(p4_cccr_pmi_t0 | p4_cccr_pmi_t1)) | ((pmi & p4_cccr_pmi_t0) << 1) | ((pmi & p4_cccr_pmi_t1) >> 1);
    u32 priv = high & 0xf;
    high = (high & ~0xfu) | ((priv & 0xc) >> 2) | ((priv & 0x3) << 2);
    return (u64(high) << 32 | low) ^ p4_thread_bit;
}

// Events in list order, each on the first free counter its table entry lists for this thread;
// no two events on one ESCR.
int p4_schedule(pmc_cpu_hw* cpuc, int n, s32* assign) {
    int thread = p4_thread_of(this_cpu_id());
    u64 used_counters = 0;
    u32 used_escr[pmu_max_events];
    int escrs = 0;
    auto escr_used = [&](u32 msr) {
        for (int k = 0; k < escrs; k++)
            if (used_escr[k] == msr) return true;
        return false;
    };
    for (int i = 0; i < n; i++) {
        pmc_event* e = cpuc->event_list[i];
        pmc_hw_state* hw = &e->hw;
        int counter = -1;
        u32 escr = 0;
        for (int tries = 0;; tries++) {
            const p4_event_entry* entry = &p4_events[p4_event_index(hw->config)];
            escr = entry->escr[thread];
            bool swap = bool(hw->config & p4_thread_bit) != bool(thread);
            counter = -1;
            if (hw->index >= 0 && hw->index < p4_counter_count && !swap && !(used_counters & pmu_bit(hw->index))) {
                counter = hw->index;
            } else {
                for (int k = 0; k < 3 && counter < 0; k++) {
                    int c = entry->counters[thread][k];
                    if (c >= 0 && !(used_counters & pmu_bit(c))) counter = c;
                }
            }
            if (counter >= 0 && escr && !escr_used(escr)) break;
            u64 other = tries < 2 ? alias_of(hw->config) : 0;
            if (!other) return -22;
            hw->config = other;
        }
        if (bool(hw->config & p4_thread_bit) != bool(thread)) {
            hw->index = -1;
            hw->config = p4_thread_swap(hw->config);
        }
        used_counters |= pmu_bit(counter);
        used_escr[escrs++] = escr;
        if (assign) assign[i] = counter;
    }
    return 0;
}

int pmu_p4_model_init() {
    const cpu_descriptor* c = &boot_cpu_info;
    if (c->vendor != cpu_vendor_intel || c->family != 0xf) return -19;
    x86_pmu = {};
    x86_pmu.name = "P4";
    x86_pmu.interrupt_handler = p4_interrupt;
    x86_pmu.enable_all = p4_enable_all;
    x86_pmu.disable_all = p4_disable_all;
    x86_pmu.enable_event = p4_enable_event;
    x86_pmu.disable_event = p4_disable_event;
    x86_pmu.configure = p4_configure;
    x86_pmu.schedule_events = p4_schedule;
    x86_pmu.get_constraints = p4_get_constraints;
    x86_pmu.eventsel_base = msr_p4_cccr0;
    x86_pmu.counter_base = msr_p4_counter0;
    x86_pmu.event_map = p4_event_map;
    x86_pmu.cache_table = p4_cache;
    x86_pmu.max_events = p4_generic_events;
    x86_pmu.counters = p4_counter_count;
    x86_pmu.width = 40;
    x86_pmu.counter_mask = (1ull << 40) - 1;
    x86_pmu.max_period = (1ull << 39) - 1;
    x86_pmu.interrupt_capable = 1;
    x86_pmu.counter_moves = p4_counter_moves;
    x86_pmu.format_attrs = p4_format_attrs;
    pmu_unconstrained = {.mask = (1ull << p4_counter_count) - 1, .code = 0, .selector_mask = 0,
                         .weight = p4_counter_count, .overlap = 0};
    pmu_empty_constraint = {};
    return 0;
}

}  // namespace kern
