// The overflow entry every sampling event reaches: the per-tick throttle, frequency
// adaptation, the refresh limit, and the sample or the kernel owner's handler. Runs in any
// context, NMI included: no locks, and what must sleep or take locks (disabling the event,
// waking readers) is handed to the deferred callback.
#include "trace/perf/pmc.h"
#include "trace/perf/pmc_ring.h"

namespace kern {

KERN_PERCPU(u64, pmc_throttle_sequence);
KERN_PERCPU(s32, pmc_throttled_count);

void event_sample_output(pmc_event* event, void* sample, register_frame* frame);

namespace {

int bit_length(u64 x) { return x ? 64 - __builtin_clzll(x) : 0; }

// Halves the operand with the longer bit length (the second on a tie).
void halve_longer(u64& a, int& a_bits, u64& b, int& b_bits) {
    if (a_bits > b_bits) {
        a >>= 1;
        a_bits--;
    } else {
        b >>= 1;
        b_bits--;
    }
}

}  // namespace

// count x 10^9 / (ns x frequency) in 64 bits: both products are shrunk to fit, dropping low
// bits of the larger factors first, so the quotient keeps its leading bits.
u64 event_period_compute(u64 count, u64 ns, u64 frequency) {
    u64 second = 1000000000ull;
    int count_bits = bit_length(count), ns_bits = bit_length(ns), frequency_bits = bit_length(frequency);
    int second_bits = 30;
    while (count_bits + second_bits > 64 && ns_bits + frequency_bits > 64) {
        halve_longer(ns, ns_bits, frequency, frequency_bits);
        halve_longer(second, second_bits, count, count_bits);
    }
    u64 dividend, divisor;
    if (count_bits + second_bits > 64) {
        divisor = ns * frequency;
        while (count_bits + second_bits > 64) {
            halve_longer(count, count_bits, second, second_bits);
            divisor >>= 1;
        }
        dividend = count * second;
    } else {
        dividend = count * second;
        while (ns_bits + frequency_bits > 64) {
            halve_longer(ns, ns_bits, frequency, frequency_bits);
            dividend >>= 1;
        }
        divisor = ns * frequency;
    }
    return divisor ? dividend / divisor : dividend;
}

void event_period_adapt(pmc_event* e, u64 ns, u64 count, bool may_stop) {
    pmc_hw_state* hw = &e->hw;
    u64 period = event_period_compute(count, ns, e->attr.period_or_frequency);
    s64 delta = s64(period - hw->sample_period);
    hw->sample_period += u64((delta + 7) / 8);
    if (!hw->sample_period) hw->sample_period = 1;
    if (hw->period_left > 0 && u64(hw->period_left) > 8 * hw->sample_period) {
        if (may_stop) e->unit->stop(e, unit_flag_update);
        hw->period_left = 0;
        if (may_stop) e->unit->start(e, unit_flag_reload);
    }
}

void event_pending_work(nmi_callback_item* item) {
    pmc_event* e = container_of(item, pmc_event, deferred);
    if (__atomic_exchange_n(&e->disable_pending, 0, __ATOMIC_ACQ_REL)) event_disable(e);
    if (__atomic_exchange_n(&e->wakeup_pending, 0, __ATOMIC_ACQ_REL)) ring_readers_wake(e);
}

void event_deferred_queue(pmc_event* e) {
    if (!e->deferred.callback) nmi_callback_init(&e->deferred, event_pending_work);
    nmi_callback_queue(&e->deferred);
}

int event_overflow(pmc_event* e, int throttle, void* sample, register_frame* frame) {
    pmc_hw_state* hw = &e->hw;
    if (!hw->sample_period) return 0;
    int ret = 0;
    u64 seq = this_cpu(pmc_throttle_sequence);
    if (hw->interrupt_sequence != seq) {
        hw->interrupt_sequence = seq;
        hw->interrupts = 1;
    } else if (hw->interrupts != hw_throttled) {
        hw->interrupts++;
        // Only once the count is past the limit: the limit's own samples all go through.
        if (throttle && hw->interrupts > u64(event_max_samples_per_tick)) {
            this_cpu(pmc_throttled_count)++;
            hw->interrupts = hw_throttled;
            event_throttle_record(e, 0);
            ret = 1;
        }
    }
    if (e->attr.flags & pmc_by_frequency) {
        u64 now = pmc_clock();
        s64 delta = s64(now - hw->frequency_time_stamp);
        hw->frequency_time_stamp = now;
        if (delta > 0 && delta < 20000000) event_period_adapt(e, u64(delta), hw->last_period, true);
    }
    s32 limit = __atomic_load_n(&e->event_limit, __ATOMIC_RELAXED);
    if (limit && __atomic_sub_fetch(&e->event_limit, 1, __ATOMIC_ACQ_REL) == 0) {
        ret = 1;
        e->disable_pending = 1;
        event_deferred_queue(e);
    }
    if (e->overflow_handler) e->overflow_handler(e, sample, frame);
    else event_sample_output(e, sample, frame);
    return ret;
}

}  // namespace kern
