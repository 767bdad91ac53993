// The architectural counter model (versions 1-3): general counters described by CPUID leaf 0xA,
// and from version 2 fixed-function counters with global control, status and overflow reset.
#include "base/hw.h"
#include "base/log.h"
#include "base/msr_access.h"
#include "x86/events/pmu.h"

namespace kern {

// Fills the x86_pmu table from CPUID, so that the common configuration, scheduling and interrupt
// code can drive these counters. pmu_arch_model_init has to run first: the event map, the
// constraint lookup and the enable paths all read what it stores. An event gets its selector from
// the map and its permitted counters from the constraint table, then the enable and disable
// functions write the registers. From version 2 overflows go to global_interrupt, which finds each
// event through this CPU's active_mask and events. pmu_counter_moves is a separate probe that
// works on whichever model filled the table.
pmc_constraint pmu_unconstrained;
// Zero mask and zero weight: the answer for an event that no counter can take.
pmc_constraint pmu_empty_constraint;

namespace {

// The raw selector's fields: event select, unit mask, edge, invert and counter mask.
pmu_format_attr arch_format[] = {
    pmu_format("event", "config:0-7"),   pmu_format("unit_mask", "config:8-15"),
    pmu_format("edge", "config:18"),     pmu_format("invert", "config:23"),
    pmu_format("counter_mask", "config:24-31"),
};

}  // namespace

kofs_attribute* pmu_arch_format_attrs[] = {&arch_format[0].attr.attr, &arch_format[1].attr.attr,
                                           &arch_format[2].attr.attr, &arch_format[3].attr.attr,
                                           &arch_format[4].attr.attr, nullptr};

namespace {

// Generic hardware events: cycles, instructions, cache references, cache misses, branch
// instructions, branch misses, bus cycles, reference cycles.
constexpr u64 arch_selectors[] = {0x003c, 0x00c0, 0x4f2e, 0x412e, 0x00c4, 0x00c5, 0x013c, 0x0300};
constexpr int arch_event_count = 8;
// CPUID leaf 0xA ebx: bit i set when generic event i's architectural selector does not count.
// Reference cycles have no bit of their own: they exist with the third fixed counter.
u32 unavailable;

// Instructions, cycles and reference cycles each have a fixed counter beside the general ones.
pmc_constraint fixed_constraints[4];

// Keeps two failures apart for pmu_common_configure: all ones (no such generic event) becomes -22
// there, and 0 (known, but not on this processor) becomes -2.
u64 arch_event_map(int generic) {
    if (generic < 0 || generic >= arch_event_count) return ~0ull;
    if (generic < 7 && (unavailable & (1u << generic))) return 0;
    if (generic == 7 && x86_pmu.fixed_counters < 3) return 0;
    return arch_selectors[generic];
}

// The first entry whose code equals the config under its selector mask wins, and an entry of
// weight 0 ends the table. Edge, invert and counter mask are part of the comparison, so cycles
// with a counter mask set miss the fixed entry and get general counters only. Version 1 has no
// table and falls straight through.
pmc_constraint* arch_get_constraints(pmc_cpu_hw*, pmc_event* e) {
    for (pmc_constraint* c = x86_pmu.constraint_table; c && c->weight; c++)
        if ((e->hw.config & c->selector_mask) == c->code) return c;
    return &pmu_unconstrained;
}

// Version 1: no global control; each counter's own enable bit starts and stops it.
void v1_enable_all(int) {
    pmc_cpu_hw* cpuc = &this_cpu(pmu_cpu_hw);
    for (int i = 0; i < x86_pmu.counters; i++)
        if (cpuc->active_mask & pmu_bit(i))
            msr_write(x86_pmu.eventsel_base + u32(i), cpuc->events[i]->hw.config | evsel_enable);
}

// Clears just the enable bit and leaves the rest of the select register as it was. active_mask is
// untouched, so v1_enable_all can start the same counters again.
void v1_disable_all() {
    pmc_cpu_hw* cpuc = &this_cpu(pmu_cpu_hw);
    for (int i = 0; i < x86_pmu.counters; i++) {
        if (!(cpuc->active_mask & pmu_bit(i))) continue;
        u64 v = msr_read(x86_pmu.eventsel_base + u32(i));
        if (v & evsel_enable) msr_write(x86_pmu.eventsel_base + u32(i), v & ~evsel_enable);
    }
}

void v1_enable_event(pmc_event* e) {
    // While the CPU's counters are off as a whole nothing is written, because without a global
    // switch this write would start the counter at once.
    if (this_cpu(pmu_cpu_hw).enabled) msr_write(e->hw.config_base, e->hw.config | evsel_enable);
}

void global_enable_all(int) { msr_write(msr_global_control, x86_pmu.global_enable_mask); }
void global_disable_all() { msr_write(msr_global_control, 0); }

// Each fixed counter has four bits in one shared register, so the neighbours' fields must be read
// and written back. For counter 1 with bits 0xb the shift is 4: bits 4-7 are cleared and 0xb0 is
// put in.
void fixed_field_write(int fixed, u64 bits) {
    int shift = 4 * fixed;
    u64 v = msr_read(msr_fixed_control);
    v = (v & ~(0xfull << shift)) | (bits << shift);
    msr_write(msr_fixed_control, v);
}

void global_enable_event(pmc_event* e) {
    pmc_hw_state* hw = &e->hw;
    if (hw->index >= pmu_fixed_base) {
        // 8 asks for an interrupt on overflow. Counting both user and kernel code gives 8 + 2 + 1
        // = 0xb; the any-thread bit, 4, exists only from version 3.
        u64 bits = 8;
        if (hw->config & evsel_user) bits |= 2;
        if (hw->config & evsel_kernel) bits |= 1;
        if (x86_pmu.version >= 3 && (hw->config & evsel_any_thread)) bits |= 4;
        fixed_field_write(hw->index - pmu_fixed_base, bits);
        return;
    }
    msr_write(hw->config_base, hw->config | evsel_enable);
}

// A fixed counter stops when its field is 0; a general one gets its config back without the enable
// bit.
void global_disable_event(pmc_event* e) {
    pmc_hw_state* hw = &e->hw;
    if (hw->index >= pmu_fixed_base) fixed_field_write(hw->index - pmu_fixed_base, 0);
    else msr_write(hw->config_base, hw->config);
}

bool warned_stuck;

// A status that will not clear: stop every counter so that the NMIs end.
void counters_reset() {
    irq_guard guard;
    for (int i = 0; i < x86_pmu.counters; i++) {
        msr_write(x86_pmu.eventsel_base + u32(i), 0);
        msr_write(x86_pmu.counter_base + u32(i), 0);
    }
    for (int i = 0; i < x86_pmu.fixed_counters; i++) msr_write(msr_fixed_counter0 + u32(i), 0);
}

// Rounds 0 to 99 acknowledge and handle; a status still set at round 100 leads to the reset.
constexpr int stuck_rounds = 100;
constexpr int status_buffer_bit = 62;

int global_interrupt(register_frame* frame) {
    pmc_cpu_hw* cpuc = &this_cpu(pmu_cpu_hw);
    int handled = 0;
    // The local APIC masks its counter entry as it delivers the interrupt, so without arming it
    // again later overflows would not arrive.
    pmu_vector_arm();
    global_disable_all();
    u64 status = msr_read(msr_global_status);
    for (int round = 0; status; round++) {
        if (round == stuck_rounds) {
            if (!warned_stuck) {
                warned_stuck = true;
                log_printf(KERN_WARNING "x86 counters: overflow status %llx stuck, resetting the counters\n", status);
                pmu_debug_dump();
            }
            counters_reset();
            break;
        }
        // Acknowledged before the events are handled, so that the read at the end of the round
        // shows only what is still or newly pending.
        msr_write(msr_global_overflow_reset, status);
        pmu_interrupt_counted();
        if (status & pmu_bit(status_buffer_bit)) {
            // This bit stands for no counter and must not be used as an index into events below.
            status &= ~pmu_bit(status_buffer_bit);
            handled++;
        }
        for (int bit = 0; bit < 64; bit++) {
            if (!(status & pmu_bit(bit))) continue;
            // Counted even if the counter is no longer active: a late overflow still belongs to
            // this handler, and the NMI must be reported as handled.
            handled++;
            if (!(cpuc->active_mask & pmu_bit(bit))) continue;
            pmc_event* e = cpuc->events[bit];
            pmu_counter_update(e);
            // Zero means that the sampling period has not run out yet; the counter is reloaded and
            // no overflow is reported.
            if (!pmu_counter_set_period(e)) continue;
            if (event_overflow(e, 1, nullptr, frame)) e->unit->stop(e, 0);
        }
        status = msr_read(msr_global_status);
    }
    global_enable_all(0);
    return handled;
}

}  // namespace

// Returns -19 before touching x86_pmu if the leaf is absent or its numbers are unusable.
int pmu_arch_model_init() {
    if (cpuid(0).eax < 0xa) return -19;
    cpuid_result r = cpuid(0xa);
    int version = int(r.eax & 0xff), counters = int((r.eax >> 8) & 0xff), width = int((r.eax >> 16) & 0xff);
    int mask_length = int((r.eax >> 24) & 0xff);
    if (!version || !counters || width < 32 || width > 64) return -19;
    if (counters > 8) counters = 8;  // the event-select registers 0x186 on are eight long
    x86_pmu = {};
    x86_pmu.name = "architectural";
    x86_pmu.version = version;
    x86_pmu.eventsel_base = msr_arch_eventsel0;
    x86_pmu.counter_base = msr_arch_counter0;
    x86_pmu.event_map = arch_event_map;
    x86_pmu.max_events = arch_event_count;
    x86_pmu.counters = counters;
    x86_pmu.width = width;
    // A shift by 64 would be undefined, hence the separate case for full-width counters.
    x86_pmu.counter_mask = width == 64 ? ~0ull : (1ull << width) - 1;
    x86_pmu.max_period = x86_pmu.counter_mask >> 1;
    x86_pmu.interrupt_capable = 1;
    x86_pmu.configure = pmu_common_configure;
    x86_pmu.schedule_events = pmu_events_schedule;
    x86_pmu.get_constraints = arch_get_constraints;
    x86_pmu.format_attrs = pmu_arch_format_attrs;
    // Events beyond the length of the CPUID bit vector count as unavailable too. With length 5,
    // bits 5 and up are set, which removes branch misses and bus cycles.
    unavailable = mask_length >= 7 ? r.ebx : r.ebx | ~((1u << mask_length) - 1);
    u64 general = (1ull << counters) - 1;
    pmu_unconstrained = {.mask = general, .code = 0, .selector_mask = 0, .weight = counters, .overlap = 0};
    pmu_empty_constraint = {};
    if (version == 1) {
        x86_pmu.interrupt_handler = pmu_common_interrupt;
        x86_pmu.enable_all = v1_enable_all;
        x86_pmu.disable_all = v1_disable_all;
        x86_pmu.enable_event = v1_enable_event;
        // Serves version 1 as well: with no constraint table its events get general counters only,
        // so the fixed branch is not reached.
        x86_pmu.disable_event = global_disable_event;
        return 0;
    }
    int fixed = int(r.edx & 0x1f);
    if (fixed > 3) fixed = 3;  // only three fixed events are known
    x86_pmu.fixed_counters = fixed;
    // Fixed counters sit at pmu_fixed_base in the control and status registers as in event
    // indexes, so a status bit can index events directly.
    u64 fixed_mask = ((1ull << fixed) - 1) << pmu_fixed_base;
    x86_pmu.global_enable_mask = general | fixed_mask;
    x86_pmu.interrupt_handler = global_interrupt;
    x86_pmu.enable_all = global_enable_all;
    x86_pmu.disable_all = global_disable_all;
    x86_pmu.enable_event = global_enable_event;
    x86_pmu.disable_event = global_disable_event;
    // The order is that of the hardware's fixed counters, and the values must equal those in
    // arch_selectors or generic events would never match.
    constexpr u64 fixed_codes[3] = {0x00c0, 0x003c, 0x0300};
    // At most three entries are filled below, so the fourth keeps weight 0 and ends the table.
    for (int j = 0; j < 4; j++) fixed_constraints[j] = {};
    for (int j = 0; j < fixed; j++) {
        // The weight is the number of bits in the mask: four general counters give 0x0f plus one
        // fixed bit, so 5.
        fixed_constraints[j] = {.mask = general | pmu_bit(pmu_fixed_base + j), .code = fixed_codes[j],
                                .selector_mask = evsel_raw_mask, .weight = counters + 1, .overlap = 0};
    }
    x86_pmu.constraint_table = fixed_constraints;
    return 0;
}

// Lets counter 0 count retired instructions briefly and returns 0 if it moved, -19 if it did not
// or a register access failed. The select and global control registers are restored, but the
// counter's old value is lost and it ends at 0.
int pmu_counter_moves() {
    if (x86_pmu.counter_moves) return x86_pmu.counter_moves();
    irq_guard guard;
    u32 sel = pmu_eventsel_address(0), ctr = pmu_counter_address(0), lo, hi;
    u32 sel_lo, sel_hi, ctl_lo = 0, ctl_hi = 0;
    if (msr_read_safe(sel, &sel_lo, &sel_hi) || msr_write_safe(ctr, 0, 0)) return -19;
    if (x86_pmu.version >= 2 && msr_read_safe(msr_global_control, &ctl_lo, &ctl_hi)) return -19;
    // Instructions retired: every model maps generic event 1.
    u64 config = x86_pmu.event_map(1) | evsel_user | evsel_kernel | evsel_enable;
    int rc = msr_write_safe(sel, u32(config), u32(config >> 32));
    if (!rc && x86_pmu.version >= 2) rc = msr_write_safe(msr_global_control, 1, 0);
    // The empty asm keeps the compiler from dropping the loop, whose instructions are what the
    // counter should see.
    for (int i = 0; i < 1000; i++) asm volatile("" ::: "memory");
    if (!rc) rc = msr_read_safe(ctr, &lo, &hi);
    // Restoring comes before the check of rc, so a failed step does not leave the test event
    // programmed.
    msr_write_safe(sel, sel_lo, sel_hi);
    if (x86_pmu.version >= 2) msr_write_safe(msr_global_control, ctl_lo, ctl_hi);
    msr_write_safe(ctr, 0, 0);
    if (rc) return -19;
    // Only bits within the counter width are considered: at width 40 the high word is masked with
    // 0xff.
    return (lo | (hi & u32(x86_pmu.counter_mask >> 32))) ? 0 : -19;
}

}  // namespace kern
