// Counter arithmetic shared by every model: reading progress at the counter width, programming
// the next period, the overflow interrupt of models without a global status register, and the
// common part of event configuration.
#include "base/hw.h"
#include "base/log.h"
#include "x86/events/pmu.h"
#include "x86/interrupts/apic.h"

namespace kern {

u64 pmu_counter_update(pmc_event* e) {
    pmc_hw_state* hw = &e->hw;
    if (hw->index == pmu_branch_trace_index) return 0;
    int shift = 64 - x86_pmu.width;
    u64 prev, now;
    // An NMI may update the same event between our read and exchange: take its value then.
    do {
        prev = __atomic_load_n(&hw->previous_raw, __ATOMIC_RELAXED);
        now = msr_read(hw->counter_base);
    } while (!__atomic_compare_exchange_n(&hw->previous_raw, &prev, now, false, __ATOMIC_RELAXED,
                                          __ATOMIC_RELAXED));
    // Shifting both up to bit 63 drops the bits above the width, so a wrap gives the true delta.
    s64 delta = s64((now << shift) - (prev << shift)) >> shift;
    __atomic_add_fetch(&e->count, u64(delta), __ATOMIC_RELAXED);
    __atomic_sub_fetch(&hw->period_left, delta, __ATOMIC_RELAXED);
    return now;
}

int pmu_counter_set_period(pmc_event* e) {
    pmc_hw_state* hw = &e->hw;
    int idx = hw->index;
    if (idx == pmu_branch_trace_index) return 0;
    s64 left = __atomic_load_n(&hw->period_left, __ATOMIC_RELAXED);
    s64 period = s64(hw->sample_period);
    int ret = 0;
    if (left <= -period) {
        left = period;
        hw->last_period = u64(period);
        ret = 1;
    }
    if (left <= 0) {
        left += period;
        hw->last_period = u64(period);
        ret = 1;
    }
    // A counter one step from overflow may raise its interrupt before it is enabled.
    if (left < 2) left = 2;
    if (u64(left) > x86_pmu.max_period) left = s64(x86_pmu.max_period);
    __atomic_store_n(&hw->period_left, left, __ATOMIC_RELAXED);
    if (idx >= 0 && idx < pmu_max_events) this_cpu(pmu_previous_left)[idx] = u64(left);
    __atomic_store_n(&hw->previous_raw, u64(-left), __ATOMIC_RELAXED);
    u64 value = u64(-left) & x86_pmu.counter_mask;
    msr_write(hw->counter_base, value);
    if (x86_pmu.second_write) msr_write(hw->counter_base, value);
    return ret;
}

void pmu_vector_arm() { apic_perf_vector_nmi(); }

int pmu_common_interrupt(register_frame* frame) {
    pmu_vector_arm();
    pmc_cpu_hw* cpuc = &this_cpu(pmu_cpu_hw);
    int handled = 0;
    for (int idx = 0; idx < x86_pmu.counters; idx++) {
        u64 bit = pmu_bit(idx);
        if (!(cpuc->active_mask & bit)) {
            // A counter stopped just now may still have raised this interrupt.
            if (cpuc->running_mask & bit) {
                cpuc->running_mask &= ~bit;
                handled++;
            }
            continue;
        }
        pmc_event* e = cpuc->events[idx];
        u64 raw = pmu_counter_update(e);
        if (raw & pmu_bit(x86_pmu.width - 1)) continue;  // still counting up to the wrap
        handled++;
        if (!pmu_counter_set_period(e)) continue;
        if (event_overflow(e, 1, nullptr, frame)) e->unit->stop(e, 0);
    }
    if (handled) pmu_interrupt_counted();
    return handled;
}

int pmu_nmi_handler(u32, register_frame* frame) {
    pmc_cpu_hw* cpuc = &this_cpu(pmu_cpu_hw);
    if (!cpuc->active_mask && !cpuc->running_mask) return 0;
    return x86_pmu.interrupt_handler(frame);
}

int pmu_period_setup(pmc_event* e) {
    pmc_attributes* a = &e->attr;
    pmc_hw_state* hw = &e->hw;
    if (!a->period_or_frequency && !(a->flags & pmc_by_frequency)) {
        hw->sample_period = hw->last_period = x86_pmu.max_period;
        hw->period_left = s64(x86_pmu.max_period);
    } else if (!x86_pmu.interrupt_capable) {
        return -95;
    }
    return 0;
}

int pmu_cache_selector(const pmc_attributes* a, u64* selector, u64* extra) {
    u64 cache = a->selector & 0xff, op = (a->selector >> 8) & 0xff, result = (a->selector >> 16) & 0xff;
    if (cache >= u64(pmc_cache_kinds) || op >= u64(pmc_cache_ops) || result >= u64(pmc_cache_results)) return -22;
    if (!x86_pmu.cache_table) return -2;
    u64 sel = x86_pmu.cache_table[cache][op][result];
    if (!sel) return -2;
    if (sel == pmc_cache_invalid) return -22;
    *selector = sel;
    if (extra) *extra = x86_pmu.cache_extra_table ? x86_pmu.cache_extra_table[cache][op][result] : 0;
    return 0;
}

int pmu_common_configure(pmc_event* e) {
    pmc_attributes* a = &e->attr;
    pmc_hw_state* hw = &e->hw;
    if (pmu_config_precision(e) > u64(pmu_precise_max())) return -95;
    u64 config = evsel_interrupt;
    if (!(a->flags & pmc_skip_user)) config |= evsel_user;
    if (!(a->flags & pmc_skip_kernel)) config |= evsel_kernel;
    if (a->kind == pmc_kind_raw) config |= a->selector & evsel_raw_mask;
    hw->config = config;
    if (int rc = pmu_period_setup(e)) return rc;
    if (a->kind == pmc_kind_raw) return 0;
    if (a->kind == pmc_kind_cache) {
        u64 sel, extra;
        if (int rc = pmu_cache_selector(a, &sel, &extra)) return rc;
        hw->config |= sel;
        // From here the event is a raw one: the model's extra-register search takes this as
        // the extra selector a raw event brings in its attributes.
        hw->extra_config = extra;
        return 0;
    }
    if (a->selector >= u64(x86_pmu.max_events)) return -22;
    u64 sel = x86_pmu.event_map(int(a->selector));
    if (!sel) return -2;
    if (sel == ~0ull) return -22;
    // Branch instructions at period 1 ask for branch tracing, of user code only.
    if (a->selector == 4 && a->period_or_frequency == 1 && !(a->flags & pmc_by_frequency) &&
        (!pmu_branch_trace_active() || !(a->flags & pmc_skip_kernel)))
        return -95;
    hw->config |= sel;
    return 0;
}

void pmu_debug_dump() {
    irq_guard guard;
    pmc_cpu_hw* cpuc = &this_cpu(pmu_cpu_hw);
    int cpu = this_cpu_id();
    if (x86_pmu.version >= 2) {
        log_printf(KERN_INFO "CPU#%d: global control %llx status %llx overflow %llx fixed control %llx\n", cpu,
                   msr_read(msr_global_control), msr_read(msr_global_status), msr_read(msr_global_overflow_reset),
                   msr_read(msr_fixed_control));
    }
    log_printf(KERN_INFO "CPU#%d: active %llx\n", cpu, cpuc->active_mask);
    for (int i = 0; i < x86_pmu.counters; i++) {
        log_printf(KERN_INFO "CPU#%d: select%d %llx counter%d %llx left%d %llx\n", cpu, i,
                   msr_read(pmu_eventsel_address(i)), i, msr_read(pmu_counter_address(i)), i,
                   this_cpu(pmu_previous_left)[i]);
    }
    for (int i = 0; i < x86_pmu.fixed_counters; i++)
        log_printf(KERN_INFO "CPU#%d: fixed%d %llx\n", cpu, i, msr_read(msr_fixed_counter0 + u32(i)));
}

}  // namespace kern
