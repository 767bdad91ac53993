// The overflow entry every sampling event reaches: the per-tick throttle, the refresh limit and
// the kernel owner's handler. Runs in any context, NMI included: no locks, and what must sleep
// or take locks (disabling the event) is handed to the deferred callback.
#include "trace/perf/pmc.h"

namespace kern {

KERN_PERCPU(u64, pmc_throttle_sequence);
KERN_PERCPU(s32, pmc_throttled_count);

namespace {

void deferred_work(nmi_callback_item* item) {
    pmc_event* e = container_of(item, pmc_event, deferred);
    if (__atomic_exchange_n(&e->disable_pending, 0, __ATOMIC_ACQ_REL)) event_disable(e);
}

}  // namespace

int event_overflow(pmc_event* e, int throttle, void* sample, register_frame* frame) {
    int ret = 0;
    pmc_hw_state* hw = &e->hw;
    if (throttle) {
        u64 seq = this_cpu(pmc_throttle_sequence);
        if (hw->interrupt_sequence != seq) {
            hw->interrupt_sequence = seq;
            hw->interrupts = 1;
        } else if (hw->interrupts != hw_throttled && ++hw->interrupts > u64(event_max_samples_per_tick)) {
            // Only once the count is past the limit: the limit's own samples all go through.
            this_cpu(pmc_throttled_count)++;
            hw->interrupts = hw_throttled;
            ret = 1;
        }
    }
    s32 limit = __atomic_load_n(&e->event_limit, __ATOMIC_RELAXED);
    if (limit && __atomic_sub_fetch(&e->event_limit, 1, __ATOMIC_ACQ_REL) == 0) {
        ret = 1;
        e->disable_pending = 1;
        if (!e->deferred.callback) nmi_callback_init(&e->deferred, deferred_work);
        nmi_callback_queue(&e->deferred);
    }
    if (e->overflow_handler) e->overflow_handler(e, sample, frame);
    return ret;
}

}  // namespace kern
