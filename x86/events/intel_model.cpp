// The Intel model: the architectural counters with global control, plus precise sampling and
// branch tracing through the debug store, and the branch-record stack. Start-up picks the
// constraint, precise and branch-record tables by processor model.
#include "base/hw.h"
#include "base/lib/format.h"
#include "base/log.h"
#include "base/msr_access.h"
#include "core/identity/capability.h"
#include "core/kernel/cpu_hotplug.h"
#include "memory/objects/sized_alloc.h"
#include "sched/core/run_queue.h"
#include "sched/waits/notifier.h"
#include "x86/cpu/cpu_topology.h"
#include "x86/events/intel.h"

namespace kern {

// Filled by intel_model_init and cleared by intel_model_reset, except for bts_active and
// pebs_active, which the debug store sets once its buffers exist.
intel_model intel_pmu;
KERN_PERCPU(intel_cpu_hw, intel_cpu);
// Several CPUs may point at the same record, so it is freed by reference count in shared_regs_dead
// and not per CPU.
KERN_PERCPU(shared_extra_regs*, intel_shared);

namespace {

// Compares the event byte alone, so any unit mask matches. event_code(0x40, 0x3) takes 0x0140 as
// well as 0x0240 and allows counters 0 and 1, which makes its weight 2.
constexpr pmc_constraint event_code(u64 code, u64 mask) {
    return {.mask = mask, .code = code, .selector_mask = 0xff, .weight = __builtin_popcountll(mask), .overlap = 0};
}
// Compares the unit mask too, so 0x01cb and 0x02cb need an entry each.
constexpr pmc_constraint event_and_mask(u64 code, u64 mask) {
    return {.mask = mask, .code = code, .selector_mask = 0xffff, .weight = __builtin_popcountll(mask), .overlap = 0};
}
// A weight of zero ends a table; the lookups in intel_get_constraints stop there.
constexpr pmc_constraint table_end = {};

// Counter restrictions of the general counters, by model.
const pmc_constraint core_constraints[] = {
    event_code(0x10, 0x1), event_code(0x11, 0x2), event_code(0x12, 0x2), event_code(0x13, 0x2),
    event_code(0x14, 0x1), event_code(0x18, 0x1), event_code(0x19, 0x2), event_code(0xc1, 0x1),
    event_code(0xc9, 0x1), event_code(0xcb, 0x1), table_end};
const pmc_constraint atom_constraints[] = {event_code(0x3e, 0x1), table_end};
const pmc_constraint nehalem_constraints[] = {
    event_code(0x40, 0x3), event_code(0x41, 0x3), event_code(0x42, 0x3), event_code(0x43, 0x3),
    event_code(0x48, 0x3), event_code(0x51, 0x3), event_code(0x63, 0x3), table_end};
const pmc_constraint westmere_constraints[] = {event_code(0x51, 0x3), event_code(0x60, 0x1),
                                               event_code(0x63, 0x3), event_code(0xb3, 0x1), table_end};
const pmc_constraint sandybridge_constraints[] = {event_code(0x48, 0x4), event_code(0xa3, 0x4), table_end};

// Events that may sample precisely, and on which counters.
const pmc_constraint core_precise[] = {
    event_and_mask(0x00c0, 0x1), event_and_mask(0xfec1, 0x1), event_and_mask(0x00c5, 0x1),
    event_and_mask(0x1fc7, 0x1), event_and_mask(0x01cb, 0x1), event_and_mask(0x02cb, 0x1),
    event_and_mask(0x04cb, 0x1), event_and_mask(0x08cb, 0x1), event_and_mask(0x10cb, 0x1), table_end};
const pmc_constraint atom_precise[] = {event_and_mask(0x00c0, 0x1), event_and_mask(0x00c5, 0x1), table_end};
const pmc_constraint nehalem_precise[] = {
    event_code(0x0b, 0xf), event_code(0x0f, 0xf), event_code(0x10, 0xf), event_code(0xc0, 0xf),
    event_code(0xc2, 0xf), event_code(0xc4, 0xf), event_code(0xc5, 0xf), event_code(0xc7, 0xf),
    event_code(0xcb, 0xf), event_code(0xf7, 0xf), table_end};
// The first match wins, so the entry for 0x01c0 has to stand before the general one for 0xc0.
// Behind it, it would never be reached and the event could land on any of four counters.
const pmc_constraint sandybridge_precise[] = {
    event_and_mask(0x01c0, 0x2), event_code(0xc0, 0xf), event_code(0xc2, 0xf), event_code(0xc4, 0xf),
    event_code(0xc5, 0xf), event_code(0xcd, 0x8), event_code(0xd0, 0xf), event_code(0xd1, 0xf),
    event_code(0xd2, 0xf), event_code(0xd3, 0xf), table_end};

// branch_filter bit 0-6 -> filter-select bits that must be clear (0: nothing to do).
const u64 lbr_select_map[7] = {
    lbr_sel_user,    // user: keep branches that leave privilege level 0
    lbr_sel_kernel,  // kernel
    0,               // hypervisor: no such level here
    lbr_sel_all & ~(lbr_sel_kernel | lbr_sel_user),  // any branch
    lbr_sel_relative_call | lbr_sel_indirect_call | lbr_sel_far,  // any call
    lbr_sel_return | lbr_sel_far,  // any return
    lbr_sel_indirect_call,         // indirect call
};

// Branch trace is given an index of its own above the real counters, so the scheduler can place it
// like any other event, one at a time.
pmc_constraint branch_trace_constraint = {.mask = pmu_bit(pmu_branch_trace_index), .code = 0, .selector_mask = 0,
                                          .weight = 1, .overlap = 0};

// The architectural fixed-counter entries followed by the model's.
pmc_constraint constraints[48];

// Events that take an extra selector register, by model.
struct extra_reg_entry {
    u64 code;  // event and unit mask
    // Zero ends the table.
    u32 msr;
    // Selector bits the register accepts; intel_configure refuses a value with others.
    u64 valid;
    // Position in the shared record. The two offcore registers are 0 and 1, and 2 is the branch
    // filter.
    s32 idx;
};
constexpr u64 offcore_a = 0x01b7, offcore_b = 0x01bb;
constexpr u32 msr_offcore_a = 0x1a6, msr_offcore_b = 0x1a7;
const extra_reg_entry nehalem_extra[] = {{offcore_a, msr_offcore_a, 0xffff, 0}, {}};
const extra_reg_entry westmere_extra[] = {{offcore_a, msr_offcore_a, 0xffff, 0}, {offcore_b, msr_offcore_b, 0xffff, 1},
                                          {}};
const extra_reg_entry sandybridge_extra[] = {
    {offcore_a, msr_offcore_a, 0x3fffffffffull, 0}, {offcore_b, msr_offcore_b, 0x3fffffffffull, 1}, {}};

// The format files beyond the architectural fields: any thread from version 3, and the extra
// selector as config1 on the models with extra registers, as wide as their valid bits.
pmu_format_attr intel_any_thread = pmu_format("any_thread", "config:21");
// Written by intel_model_init from the valid bits of the model's first extra register, before the
// attribute that points at it is listed.
char extra_selector_text[16];
pmu_format_attr intel_extra_selector = pmu_format("extra_selector", extra_selector_text);
// Must hold the architectural entries, the two above and the closing null.
kofs_attribute* intel_format_attrs[8];

// What start-up needs to know of one processor generation. A null extra means no selector
// registers, and the model numbers apply to family 6 only.
struct model_entry {
    const char* name;
    const u8* models;
    int model_count;
    const pmc_constraint* constraints;
    const pmc_constraint* precise;
    // Number of from/to pairs; the register numbers below are those of the first pair.
    int lbr_depth;
    u32 lbr_from, lbr_to;
    bool lbr_select;
    // Selects intel_enable_all_erratum in place of the plain enable.
    bool erratum;
    const extra_reg_entry* extra;
    bool alternate;  // an event of either extra register may move to the other
    const pmu_cache_table* cache;
    const pmu_cache_table* cache_extra;  // the offcore entries' extra selectors, or null
};

constexpr u8 core_models[] = {0x0f, 0x16, 0x17, 0x1d}, atom_models[] = {0x1c},
             nehalem_models[] = {0x1a, 0x1e, 0x1f, 0x2e}, westmere_models[] = {0x25, 0x2c, 0x2f},
             sandybridge_models[] = {0x2a, 0x2d};
const model_entry model_table[] = {
    {"Core", core_models, 4, core_constraints, core_precise, 4, 0x40, 0x60, false, false, nullptr, false,
     &intel_core_cache, nullptr},
    {"Atom", atom_models, 1, atom_constraints, atom_precise, 8, 0x40, 0x60, false, false, nullptr, false,
     &intel_atom_cache, nullptr},
    {"Nehalem", nehalem_models, 4, nehalem_constraints, nehalem_precise, 16, 0x680, 0x6c0, true, true, nehalem_extra,
     false, &intel_nehalem_cache, &intel_nehalem_cache_extra},
    {"Westmere", westmere_models, 3, westmere_constraints, nehalem_precise, 16, 0x680, 0x6c0, true, false,
     westmere_extra, true, &intel_nehalem_cache, &intel_nehalem_cache_extra},
    {"Sandy Bridge", sandybridge_models, 2, sandybridge_constraints, sandybridge_precise, 16, 0x680, 0x6c0, true,
     false, sandybridge_extra, true, &intel_sandybridge_cache, &intel_sandybridge_cache_extra},
};
// Null on an Intel processor that is not in the table, which then runs with the architectural
// counters only.
const model_entry* model_found;

// The shared registers of this CPU's core: hardware threads of one core program one set of
// extra selector and filter-select registers, so they take references on one record.
shared_extra_regs* shared_here() { return this_cpu(intel_shared); }

// Takes the shared register idx for the value, or fails when it holds another one.
bool shared_take(int idx, u64 config) {
    shared_extra_regs* regs = shared_here();
    if (!regs) return false;
    shared_extra_reg* r = &regs->regs[idx];
    spinlock_guard guard(r->lock);
    // Equal values share the register. If two events hold it with 0x11, a third with 0x12 fails
    // until both have put it back.
    if (r->refs && r->config != config) return false;
    r->config = config;
    r->refs++;
    return true;
}
void shared_put(int idx) {
    shared_extra_regs* regs = shared_here();
    if (!regs) return;
    shared_extra_reg* r = &regs->regs[idx];
    spinlock_guard guard(r->lock);
    if (r->refs > 0) r->refs--;
}

// Can be called again for an event that already holds its register without taking a second
// reference.
bool extra_take(pmc_hw_state* hw) {
    if (hw->extra_alloc) return true;
    if (shared_take(hw->extra_idx, hw->extra_config)) {
        hw->extra_alloc = 1;
        return true;
    }
    if (!model_found || !model_found->alternate) return false;
    // The other offcore register counts the same: move the event there when it is free.
    int other = hw->extra_idx ^ 1;
    if (!shared_take(other, hw->extra_config)) return false;
    // Register, index and event code change together, and the event keeps them afterwards. An
    // event 0x01b7 on index 0 becomes 0x01bb on index 1. The selector is not checked again, so
    // models with alternate set need the same valid bits for both registers.
    hw->extra_idx = other;
    hw->extra_reg = other ? msr_offcore_b : msr_offcore_a;
    hw->config = (hw->config & ~0xffffull) | (other ? offcore_b : offcore_a);
    hw->extra_alloc = 1;
    return true;
}

// Attribute flags of guest and host counting.
constexpr u64 flag_skip_host = 1u << 19, flag_skip_guest = 1u << 20;

bool warned_branch_trace_event, warned_stuck;

bool unit_enabled() { return this_cpu(pmu_cpu_hw).enabled; }

// A hardware event of selector 4 with a fixed period of 1 wants every occurrence, which the trace
// buffer delivers without an interrupt for each.
bool is_branch_trace(const pmc_event* e) {
    return e->attr.kind == pmc_kind_hardware && e->attr.selector == 4 && e->attr.period_or_frequency == 1 &&
           !(e->attr.flags & pmc_by_frequency);
}

// Each fixed counter owns four bits of one register, so the others have to be preserved. For
// counter 1 the shift is 4 and the mask 0xf0.
void fixed_field_write(int fixed, u64 bits) {
    int shift = 4 * fixed;
    u64 v = msr_read(msr_fixed_control);
    msr_write(msr_fixed_control, (v & ~(0xfull << shift)) | (bits << shift));
}

void intel_enable_all(int) {
    intel_cpu_hw* ic = &this_cpu(intel_cpu);
    pmc_cpu_hw* cpuc = &this_cpu(pmu_cpu_hw);
    // The area must be registered before precise records or branch trace are switched on, since
    // the processor finds its buffers through it.
    debugstore_register_point();
    if (ic->pebs_enabled) msr_write(msr_precise_enable, ic->pebs_enabled);
    lbr_enable_all();
    // Global control comes after the precise and branch-record set-up, so that the counters do not
    // start before what their overflow depends on.
    msr_write(msr_global_control, x86_pmu.global_enable_mask & ~ic->guest_only);
    if (cpuc->active_mask & pmu_bit(pmu_branch_trace_index)) {
        pmc_event* e = cpuc->events[pmu_branch_trace_index];
        if (e) {
            bts_enable(e);
        } else if (!warned_branch_trace_event) {
            warned_branch_trace_event = true;
            log_printf(KERN_WARNING "x86 counters: branch trace active without its event\n");
        }
    }
}

// Some processors miscount after counters 0-3 were reprogrammed unless every one of them first
// counts a harmless event for a moment: run that, then give the counters back their periods.
void intel_enable_all_erratum(int added) {
    pmc_cpu_hw* cpuc = &this_cpu(pmu_cpu_hw);
    // Only newly added events mean that counters were reprogrammed; the interrupt handler passes 0
    // and skips the sequence.
    if (added) {
        constexpr u64 workaround[4] = {0x4300b5, 0x4300d2, 0x4300b1, 0x4300b1};
        int n = x86_pmu.counters < 4 ? x86_pmu.counters : 4;
        // The counts so far are collected first, because the loop below sets the counter registers
        // to zero.
        for (int i = 0; i < n; i++)
            if (cpuc->active_mask & pmu_bit(i)) pmu_counter_update(cpuc->events[i]);
        for (int i = 0; i < n; i++) {
            msr_write(msr_arch_eventsel0 + u32(i), workaround[i]);
            msr_write(msr_arch_counter0 + u32(i), 0);
        }
        msr_write(msr_global_control, 0xf);
        msr_write(msr_global_control, 0);
        for (int i = 0; i < n; i++) {
            if (cpuc->active_mask & pmu_bit(i)) {
                // Only the registers: the event's branch-record use and precise bit stand.
                pmc_event* e = cpuc->events[i];
                pmu_counter_set_period(e);
                msr_write(e->hw.config_base, e->hw.config | evsel_enable);
            } else {
                // An unused counter must not keep the workaround event in its selector.
                msr_write(msr_arch_eventsel0 + u32(i), 0);
            }
        }
    }
    intel_enable_all(added);
}

// Stops the hardware but keeps pebs_enabled and lbr_users, from which intel_enable_all restores
// the same state. Global control goes first, so that the counters stand still while the rest is
// taken down.
void intel_disable_all() {
    intel_cpu_hw* ic = &this_cpu(intel_cpu);
    msr_write(msr_global_control, 0);
    if (this_cpu(pmu_cpu_hw).active_mask & pmu_bit(pmu_branch_trace_index)) bts_disable();
    if (ic->pebs_enabled) msr_write(msr_precise_enable, 0);
    lbr_disable_all();
}

void intel_enable_event(pmc_event* e) {
    pmc_hw_state* hw = &e->hw;
    intel_cpu_hw* ic = &this_cpu(intel_cpu);
    if (hw->index == pmu_branch_trace_index) {
        // While the unit is disabled this is left to intel_enable_all, which starts the trace for
        // an active event.
        if (unit_enabled()) bts_enable(e);
        return;
    }
    if (intel_needs_lbr(e)) lbr_enable(e);
    // Guest and host modes do not exist here; the masks only keep the guest list right.
    if (e->attr.flags & flag_skip_host) ic->guest_only |= pmu_bit(hw->index);
    if (e->attr.flags & flag_skip_guest) ic->host_only |= pmu_bit(hw->index);
    if (hw->index >= pmu_fixed_base) {
        // In the control field 8 asks for the overflow interrupt, 2 counts user mode, 1 the kernel
        // and 4 any thread of the core. Counting both modes gives 0xb, which for fixed counter 1
        // is written as 0xb0.
        u64 bits = 8;
        if (hw->config & evsel_user) bits |= 2;
        if (hw->config & evsel_kernel) bits |= 1;
        if (x86_pmu.version >= 3 && (hw->config & evsel_any_thread)) bits |= 4;
        fixed_field_write(hw->index - pmu_fixed_base, bits);
        return;
    }
    // The selector register is set before the event is enabled, so that it does not count under
    // another event's selection.
    if (hw->extra_idx >= 0) msr_write(hw->extra_reg, hw->extra_config);
    if (pmu_config_precision(e)) {
        // The debug store's threshold interrupt reports it, not the counter's overflow.
        hw->config &= ~evsel_interrupt;
        // Only noted here; intel_enable_all writes the precise-enable register from this mask.
        ic->pebs_enabled |= pmu_bit(hw->index);
    }
    msr_write(hw->config_base, hw->config | evsel_enable);
}

// Undoes intel_enable_event step by step, including the interrupt bit that precise sampling took
// out of hw->config.
void intel_disable_event(pmc_event* e) {
    pmc_hw_state* hw = &e->hw;
    intel_cpu_hw* ic = &this_cpu(intel_cpu);
    if (hw->index == pmu_branch_trace_index) {
        bts_disable();
        // With the trace stopped, the records still in the buffer are delivered while the event is
        // in its slot.
        bts_drain();
        return;
    }
    ic->guest_only &= ~pmu_bit(hw->index);
    ic->host_only &= ~pmu_bit(hw->index);
    if (intel_needs_lbr(e)) lbr_disable(e);
    if (hw->index >= pmu_fixed_base) {
        fixed_field_write(hw->index - pmu_fixed_base, 0);
        return;
    }
    msr_write(hw->config_base, hw->config);
    if (pmu_config_precision(e)) {
        ic->pebs_enabled &= ~pmu_bit(hw->index);
        // When the unit is disabled, intel_disable_all has already cleared the register.
        if (unit_enabled()) msr_write(msr_precise_enable, ic->pebs_enabled);
        hw->config |= evsel_interrupt;
    }
}

// Clears the flags with the references, so a second call for the same event releases nothing more.
// Scratch states took no references and are left alone.
void intel_put_constraints(pmc_cpu_hw* cpuc, pmc_event* e) {
    if (cpuc != &this_cpu(pmu_cpu_hw)) return;
    pmc_hw_state* hw = &e->hw;
    if (hw->extra_alloc) shared_put(hw->extra_idx);
    if (hw->branch_alloc) shared_put(hw->branch_idx);
    hw->extra_alloc = hw->branch_alloc = 0;
}

// Returns the counters the event may use; pmu_empty_constraint means it cannot be scheduled now.
// An event with an extra selector or branch filter must first obtain the shared registers, which
// intel_put_constraints gives back.
pmc_constraint* intel_get_constraints(pmc_cpu_hw* cpuc, pmc_event* e) {
    if (is_branch_trace(e)) return &branch_trace_constraint;
    pmc_hw_state* hw = &e->hw;
    // The shared registers of the CPU the events go on; a validation's scratch state has none.
    if (cpuc == &this_cpu(pmu_cpu_hw)) {
        if (hw->extra_idx >= 0 && !extra_take(hw)) return &pmu_empty_constraint;
        if (hw->branch_idx >= 0 && !hw->branch_alloc) {
            if (!shared_take(hw->branch_idx, hw->branch_config)) {
                // Returns the extra register taken just above, so that an event refused for its
                // filter does not block others on the core.
                intel_put_constraints(cpuc, e);
                return &pmu_empty_constraint;
            }
            hw->branch_alloc = 1;
        }
    }
    if (pmu_config_precision(e)) {
        // Without the debug store the processor would write its records nowhere.
        if (!intel_pmu.pebs_active) return &pmu_empty_constraint;
        // A precise event has to be in the precise table; the general restrictions are not
        // consulted for it.
        for (const pmc_constraint* c = intel_pmu.precise_table; c && c->weight; c++)
            if ((e->hw.config & c->selector_mask) == c->code) return const_cast<pmc_constraint*>(c);
        return &pmu_empty_constraint;
    }
    for (pmc_constraint* c = x86_pmu.constraint_table; c && c->weight; c++)
        if ((e->hw.config & c->selector_mask) == c->code) return c;
    return &pmu_unconstrained;
}

void counters_reset() {
    // Interrupts stay off so that the whole reset takes place on one CPU without a counter
    // interrupt in between.
    irq_guard guard;
    for (int i = 0; i < x86_pmu.counters; i++) {
        msr_write(x86_pmu.eventsel_base + u32(i), 0);
        msr_write(x86_pmu.counter_base + u32(i), 0);
    }
    for (int i = 0; i < x86_pmu.fixed_counters; i++) msr_write(msr_fixed_counter0 + u32(i), 0);
    if (ds_area* ds = this_cpu(intel_cpu).ds) ds->bts_index = ds->bts_base;
}

constexpr int stuck_rounds = 100;

// Works with all counters stopped: branch trace first, then rounds of acknowledging and handling
// until the status reads zero. The return value counts what was handled, and 0 means that no
// source of this unit was pending.
int intel_interrupt(register_frame* frame) {
    pmc_cpu_hw* cpuc = &this_cpu(pmu_cpu_hw);
    pmu_vector_arm();
    intel_disable_all();
    int handled = bts_drain();
    u64 status = msr_read(msr_global_status);
    for (int round = 0; status; round++) {
        // A status that will not clear must not keep the CPU in the interrupt forever: after 100
        // rounds the counters are zeroed and the loop is left.
        if (round == stuck_rounds) {
            if (!warned_stuck) {
                warned_stuck = true;
                log_printf(KERN_WARNING "x86 counters: overflow status %llx stuck, resetting the counters\n", status);
                pmu_debug_dump();
            }
            counters_reset();
            break;
        }
        // Acknowledged before handling, so an overflow that is signalled during the round shows up
        // in the status read at its end.
        msr_write(msr_global_overflow_reset, status);
        pmu_interrupt_counted();
        // Read ahead of both kinds of sample: pebs_drain corrects addresses with the newest
        // record, and intel_sample_init points samples at the stack.
        lbr_read();
        if (status & pmu_bit(status_precise_buffer)) {
            // Taken out of the status, because this bit stands for the debug store and has no
            // event for the loop below.
            status &= ~pmu_bit(status_precise_buffer);
            handled++;
            pebs_drain(frame);
        }
        for (int bit = 0; bit < 64; bit++) {
            if (!(status & pmu_bit(bit))) continue;
            handled++;
            // An overflow may still be pending for a counter whose event has just been stopped; it
            // counts as handled but gives no sample.
            if (!(cpuc->active_mask & pmu_bit(bit))) continue;
            pmc_event* e = cpuc->events[bit];
            pmu_counter_update(e);
            if (!pmu_counter_set_period(e)) continue;
            pmc_sample_data sample;
            intel_sample_init(&sample, e, 0);
            if (event_overflow(e, 1, &sample, frame)) e->unit->stop(e, 0);
        }
        status = msr_read(msr_global_status);
    }
    intel_enable_all(0);
    return handled;
}

bool vendor_is_intel() {
    cpuid_result r = cpuid(0);
    // CPUID spreads the text over EBX, EDX and ECX in that order, low byte first: 0x756e6547 is
    // "Genu".
    return r.ebx == 0x756e6547 && r.edx == 0x49656e69 && r.ecx == 0x6c65746e;  // "GenuineIntel"
}

// A register the processor does not have reads as zero, so its features count as not reported.
u64 msr_or_zero(u32 msr) {
    u32 lo = 0, hi = 0;
    if (msr_read_safe(msr, &lo, &hi)) return 0;
    return u64(hi) << 32 | lo;
}

// Needs precise_table to be set already, since precise sampling is offered only for a model that
// lists its events. It finds out what is present; the buffers come later.
void debugstore_probe(cpuid_result leaf1) {
    constexpr u32 edx_ds = 1u << 21, ecx_ds64 = 1u << 2, ecx_capabilities = 1u << 15;
    constexpr u64 misc_no_bts = 1u << 11, misc_no_pebs = 1u << 12;
    if (leaf1.ecx & ecx_capabilities) intel_pmu.capabilities = msr_or_zero(msr_perf_capabilities);
    // The 32-bit layout of the area is not built: only the 64-bit one is used.
    if (!(leaf1.edx & edx_ds) || !(leaf1.ecx & ecx_ds64)) return;
    u64 misc = msr_or_zero(msr_misc_enable);
    intel_pmu.bts_present = !(misc & misc_no_bts);
    intel_pmu.pebs_present = !(misc & misc_no_pebs) && intel_pmu.precise_table;
    if (!intel_pmu.pebs_present) return;
    int format = intel_pebs_format();
    // The record size follows the format, and pebs_drain picks its reader by the same number. A
    // format beyond 1 has no reader here, so precise sampling is turned off.
    if (format == 0) intel_pmu.pebs_record_size = sizeof(pebs_record_core);
    else if (format == 1) intel_pmu.pebs_record_size = sizeof(pebs_record_nhm);
    else intel_pmu.pebs_present = 0;
    log_printf(KERN_INFO "x86 counters: precise records of format %d%s%s\n", format,
               intel_pebs_traps() ? ", trapping after the instruction" : "",
               intel_pmu.pebs_present ? "" : " not known, precise sampling off");
}

bool shared_regs_wanted() { return model_found && (model_found->extra || model_found->lbr_select); }

// The core a CPU's threads share: package and core, -1 while the topology does not know it.
s32 core_key(int cpu) {
    const cpu_topology_record& t = cpu_topology[cpu];
    // Package 1, core 2 gives 0x10002. The mask 0x7fff keeps the sign bit clear, so no real core
    // can produce -1.
    return t.known ? s32((t.package_id & 0x7fff) << 16 | (t.core_id & 0xffff)) : -1;
}

// 0, or -12 when the record cannot be allocated.
int shared_regs_prepare(int cpu) {
    // A CPU that already has a record keeps it, which makes repeated preparation harmless.
    if (!shared_regs_wanted() || per_cpu(intel_shared, cpu)) return 0;
    auto* regs = static_cast<shared_extra_regs*>(sized_alloc(sizeof(shared_extra_regs), alloc_kernel | alloc_zero));
    if (!regs) return -12;
    for (shared_extra_reg& r : regs->regs) spinlock_init(&r.lock, "shared extra register");
    // Not yet tied to a core; shared_regs_starting sets the key, and until then no sibling can
    // match this record.
    regs->core_id = -1;
    per_cpu(intel_shared, cpu) = regs;
    return 0;
}

// A thread whose core already has a record on an online sibling uses that one; its own goes.
void shared_regs_starting(int cpu) {
    shared_extra_regs* own = per_cpu(intel_shared, cpu);
    if (!own) return;
    s32 key = core_key(cpu);
    shared_extra_regs* regs = own;
    // An unknown topology skips the search, and the CPU then stays on a record of its own.
    for (int other = 0; key != -1 && other < max_cpus; other++) {
        if (other == cpu || !cpu_is_online(other)) continue;
        shared_extra_regs* theirs = per_cpu(intel_shared, other);
        if (theirs && theirs->core_id == key) {
            regs = theirs;
            break;
        }
    }
    if (regs != own) {
        // The CPU's own record was only prepared and has no users yet, so it can be freed
        // directly.
        object_free(own);
        per_cpu(intel_shared, cpu) = regs;
    }
    regs->core_id = key;
    // Counts CPUs, not events: two threads of one core leave it at 2, and the record goes with the
    // second of them.
    regs->refs++;
}

void shared_regs_dead(int cpu) {
    shared_extra_regs* regs = per_cpu(intel_shared, cpu);
    if (!regs) return;
    // The CPU lets go of the record before it may be freed, so shared_here finds null and not a
    // stale pointer.
    per_cpu(intel_shared, cpu) = nullptr;
    // A record never started (its CPU refused) has no references to drop.
    if (regs->refs <= 1) object_free(regs);
    else regs->refs--;
}

int intel_cpu_notify(notify_block*, unsigned long event, void* data) {
    int cpu = int(reinterpret_cast<uptr>(data));
    // Masking the frozen flag treats CPUs that go down and come back during suspend like any
    // others.
    switch (event & ~cpu_event_frozen) {
    case cpu_event_prepare_up:
        // Without a record the CPU's offcore and filter events would find no register to take.
        return notify_from_errno(shared_regs_prepare(cpu));
    case cpu_event_online:
        shared_regs_starting(cpu);
        break;
    case cpu_event_up_canceled:
    case cpu_event_dead:
        shared_regs_dead(cpu);
        break;
    }
    return 1;
}

notify_block intel_cpu_block = {intel_cpu_notify, nullptr, 0};
bool intel_notifier_added;

}  // namespace

// Prepares and starts the CPUs already online; the notifier does the same for those that come up
// later. When memory runs out everything is undone and -12 returned.
int intel_model_cpus_attach() {
    if (!shared_regs_wanted()) return 0;
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!cpu_is_online(cpu)) continue;
        if (shared_regs_prepare(cpu)) {
            intel_model_cpus_detach();
            return -12;
        }
        shared_regs_starting(cpu);
    }
    if (!intel_notifier_added && !cpu_notifier_add(&intel_cpu_block)) intel_notifier_added = true;
    return 0;
}

void intel_model_cpus_detach() {
    // The notifier goes first, otherwise a CPU coming up could prepare a new record while the loop
    // below removes them.
    if (intel_notifier_added) {
        cpu_notifier_remove(&intel_cpu_block);
        intel_notifier_added = false;
    }
    for (int cpu = 0; cpu < max_cpus; cpu++) shared_regs_dead(cpu);
}

int intel_configure(pmc_event* e) {
    pmc_hw_state* hw = &e->hw;
    // An index of -1 means that no shared register is needed, which intel_get_constraints tests.
    // This is set before the common part, so an early error return leaves no old index behind.
    hw->extra_idx = hw->branch_idx = -1;
    hw->extra_alloc = hw->branch_alloc = 0;
    if (int rc = pmu_common_configure(e)) return rc;
    pmc_attributes* a = &e->attr;
    // A cache event arrives with its table's extra selector; a raw one brings its own.
    u64 selector1 = a->kind == pmc_kind_raw ? a->breakpoint_address_or_selector1 : hw->extra_config;
    hw->extra_config = 0;
    if ((a->kind == pmc_kind_raw || a->kind == pmc_kind_cache) && model_found && model_found->extra) {
        for (const extra_reg_entry* x = model_found->extra; x->msr; x++) {
            if ((hw->config & 0xffff) != x->code) continue;
            // Bits the register does not take are refused here, before the value can reach the
            // hardware.
            if (selector1 & ~x->valid) return -22;
            hw->extra_idx = x->idx;
            hw->extra_reg = x->msr;
            hw->extra_config = selector1;
            break;
        }
    }
    if (pmu_config_precision(e) >= 2) {
        // The address is corrected from the newest branch record, which must then record
        // every branch at exactly the event's levels.
        u64 levels = (a->flags & pmc_skip_user ? 0 : branch_user) | (a->flags & pmc_skip_kernel ? 0 : branch_kernel);
        constexpr u64 any = 1u << 3;
        if (a->sample_content & sample_branches) {
            // The user's own filter is accepted only if it already fits, since it cannot be
            // changed without altering the branches reported. An event that skips the kernel needs
            // any branch at user level alone.
            if ((a->branch_filter & any) == 0 || (a->branch_filter & branch_privileges) != levels) return -95;
        } else {
            a->branch_filter = any | levels;
        }
    }
    // Cycles cannot sample precisely: count instructions retired inverted with a counter mask
    // of 16, which is true every cycle and precise-capable.
    if (pmu_config_precision(e) && (hw->config & evsel_raw_mask) == 0x3c) {
        // The mode, interrupt and enable bits survive, and the rest becomes 0x108000c0: event
        // 0xc0, invert in bit 23 and 16 in the mask field. Its low half 0x00c0 is listed in every
        // precise table above.
        constexpr u64 keep = evsel_user | evsel_kernel | evsel_interrupt | evsel_any_thread | evsel_enable;
        hw->config = (hw->config & keep) | 0xc0 | (1ull << 23) | (16ull << 24);
    }
    // Comes after the precision step, which may have filled in the branch_filter that is
    // translated here.
    if (intel_needs_lbr(e)) {
        u64 software, select;
        bool used;
        if (int rc = lbr_filter_setup(e, &software, &select, &used)) return rc;
        if (used) {
            // Entry 2 of the shared record, behind the two offcore registers. Events on one core
            // then have to agree on the select value.
            hw->branch_idx = 2;
            hw->branch_config = select;
        }
    }
    if (a->kind == pmc_kind_raw && (a->selector & evsel_any_thread)) {
        if (x86_pmu.version < 3) return -22;
        // Counting any thread also shows the activity of whatever runs on the sibling, so under a
        // positive event_paranoia it takes the administrator capability.
        if (event_paranoia > 0 && !capability_check(capability_sys_admin)) return -13;
        hw->config |= evsel_any_thread;
    }
    return 0;
}

// The list lives in per-CPU storage, so it describes the CPU it was built on and is rewritten by
// the next call there.
const guest_switch_entry* intel_guest_switch_list(int* count) {
    intel_cpu_hw* ic = &this_cpu(intel_cpu);
    ic->guest_list[0] = {.msr = msr_global_control, .host = x86_pmu.global_enable_mask & ~ic->guest_only,
                         .guest = x86_pmu.global_enable_mask & ~ic->host_only};
    *count = 1;
    return ic->guest_list;
}

// Also the first step of intel_model_init, so that a repeated start-up does not inherit values
// from the previous one.
void intel_model_reset() {
    intel_model_cpus_detach();
    intel_pmu = {};
    model_found = nullptr;
}

int intel_model_init() {
    intel_model_reset();
    // Global control and status, on which the enable and interrupt paths rest, exist from version
    // 2 of the architectural counters.
    if (!vendor_is_intel() || x86_pmu.version < 2) return -19;
    cpuid_result leaf1 = cpuid(1);
    u32 family = (leaf1.eax >> 8) & 0xf, model = (leaf1.eax >> 4) & 0xf;
    // The extended model forms the high digit: a leaf value of 0x206a7 has family 6, model 0xa and
    // extension 2, which makes 0x2a, Sandy Bridge.
    if (family == 6 || family == 15) model |= ((leaf1.eax >> 16) & 0xf) << 4;
    const model_entry* found = nullptr;
    for (const model_entry& m : model_table)
        for (int i = 0; family == 6 && i < m.model_count; i++)
            if (m.models[i] == model) found = &m;
    // The fixed-counter entries first, then the model's.
    int n = 0;
    // Copied while constraint_table still points at the architectural entries. As the lookup takes
    // the first match, these win over the model's own.
    for (pmc_constraint* c = x86_pmu.constraint_table; c && c->weight; c++) constraints[n++] = *c;
    if (found)
        for (const pmc_constraint* c = found->constraints; c->weight; c++) constraints[n++] = *c;
    constraints[n] = {};
    x86_pmu.constraint_table = constraints;
    model_found = found;
    intel_pmu.name = found ? found->name : "Intel";
    if (found) {
        intel_pmu.precise_table = found->precise;
        intel_pmu.lbr_depth = found->lbr_depth;
        intel_pmu.lbr_tos = msr_lbr_tos;
        intel_pmu.lbr_from = found->lbr_from;
        intel_pmu.lbr_to = found->lbr_to;
        if (found->lbr_select) {
            intel_pmu.lbr_select_mask = lbr_sel_all;
            intel_pmu.lbr_select_map = lbr_select_map;
        }
        intel_pmu.erratum_enable = found->erratum;
        x86_pmu.cache_table = *found->cache;
        x86_pmu.cache_extra_table = found->cache_extra ? *found->cache_extra : nullptr;
    }
    // Runs after the model's tables are in place, because it reads precise_table.
    debugstore_probe(leaf1);
    int formats = 0;
    for (kofs_attribute** a = pmu_arch_format_attrs; *a; a++) intel_format_attrs[formats++] = *a;
    if (x86_pmu.version >= 3) intel_format_attrs[formats++] = &intel_any_thread.attr.attr;
    if (found && found->extra) {
        // The highest valid bit gives the width of the field: 0xffff yields "config1:0-15" and
        // 0x3fffffffff yields "config1:0-37".
        int high = 63 - __builtin_clzll(found->extra[0].valid);
        snprintf(extra_selector_text, sizeof extra_selector_text, "config1:0-%d", high);
        intel_format_attrs[formats++] = &intel_extra_selector.attr.attr;
    }
    intel_format_attrs[formats] = nullptr;
    x86_pmu.format_attrs = intel_format_attrs;
    x86_pmu.name = intel_pmu.name;
    x86_pmu.capabilities = intel_pmu.capabilities;
    x86_pmu.interrupt_handler = intel_interrupt;
    x86_pmu.enable_all = intel_pmu.erratum_enable ? intel_enable_all_erratum : intel_enable_all;
    x86_pmu.disable_all = intel_disable_all;
    x86_pmu.enable_event = intel_enable_event;
    x86_pmu.disable_event = intel_disable_event;
    x86_pmu.configure = intel_configure;
    x86_pmu.get_constraints = intel_get_constraints;
    x86_pmu.put_constraints = intel_put_constraints;
    x86_pmu.flush_branch_stack = lbr_flush;
    return 0;
}

int pmu_precise_max() { return (intel_pmu.pebs_active ? 1 : 0) + (intel_pmu.lbr_depth ? 1 : 0); }
bool pmu_branch_trace_active() { return intel_pmu.bts_active; }

}  // namespace kern
