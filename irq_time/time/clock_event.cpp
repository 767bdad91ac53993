// The clock-event registry, conversions, mode switching and programming with its minimum-delta
// back-off.
#include "irq_time/time/clock_event.h"

#include "base/hw.h"
#include "base/log.h"
#include "base/spinlock.h"
#include "core/log/warn.h"
#include "irq_time/time/clock_source.h"
#include "irq_time/time/tick_periodic.h"
#include "irq_time/time/timekeeping.h"
#include "sched/waits/notifier.h"

namespace kern {

// Keeps the registered timer devices on this list and turns an absolute expiry into a tick count
// for a device. Adding a device puts it here and runs the notification chain, whose listeners can
// swap devices through clock_event_device_exchange; a swapped-out one waits on
// clock_event_released until the loop in clock_event_device_add offers it again. The chain runs
// under clock_event_lock. A device has to be in clock_event_unused when it is added, and its mode
// is then changed through clock_event_mode_set.
list_node clock_event_devices = KERN_LIST_HEAD_INIT(clock_event_devices);
list_node clock_event_released = KERN_LIST_HEAD_INIT(clock_event_released);

namespace {

spinlock clock_event_lock = SPINLOCK_INIT("clock_event_lock");

[[noreturn]] void clock_event_bug() { __builtin_trap(); }

constexpr s64 one_tick_ns = 10'000'000;
bool negative_expiry_warned;

// The chain starts with the tick layer's block, so that it sees the very first device; other
// listeners join through clock_event_notifier_add. Run under clock_event_lock.
notify_block tick_layer_block = {tick_notify, nullptr, 0};
notify_chain_raw clock_event_chain = {&tick_layer_block};
int chain_run(unsigned long code, void* arg) { return notify_chain_raw_run(&clock_event_chain, code, arg); }

}  // namespace

s64 clock_event_delta_to_ns(u32 ticks, clock_event_unit* dev) {
    if (KERN_WARN_IF(!dev->multiplier)) dev->multiplier = 1;
    u64 ns = (u64(ticks) << dev->shift) / dev->multiplier;
    if (ns >> 63) return clock_event_never;
    if (ns < 1000) ns = 1000;
    return s64(ns);
}

// The factors turn ns into ticks and have to hold over the device's whole range: 2^32 - 1 ticks at
// 1 MHz is 4294 s. A range under a second counts as one.
void clock_event_configure(clock_event_unit* dev, u32 frequency) {
    u32 sec = dev->max_delta_ticks / frequency;
    if (!sec) sec = 1;
    clock_mult_shift_compute(&dev->multiplier, &dev->shift, 1000000000, frequency, sec);
    dev->min_delta_ns = clock_event_delta_to_ns(dev->min_delta_ticks, dev);
    dev->max_delta_ns = clock_event_delta_to_ns(dev->max_delta_ticks, dev);
}

void clock_event_device_register(clock_event_unit* dev, u32 frequency, u32 min_delta_ticks, u32 max_delta_ticks) {
    dev->min_delta_ticks = min_delta_ticks;
    dev->max_delta_ticks = max_delta_ticks;
    if ((dev->features & clock_event_feat_oneshot) && frequency) clock_event_configure(dev, frequency);
    clock_event_device_add(dev);
}

void clock_event_device_add(clock_event_unit* dev) {
    if (dev->mode != clock_event_unused) clock_event_bug();
    if (!dev->cpu_mask) dev->cpu_mask = 1u << this_cpu_id();
    dev->next_event = clock_event_never;
    spinlock_irqsave_guard g(clock_event_lock);
    list_add(&dev->link, &clock_event_devices);
    chain_run(clock_event_notice_add, dev);
    // Devices given back earlier get another chance against the new one.
    while (!list_empty(&clock_event_released)) {
        // The head is read afresh each turn because clock_event_device_exchange can add to this
        // list while the chain runs.
        auto* d = list_first_entry(&clock_event_released, clock_event_unit, link);
        list_del(&d->link);
        list_add(&d->link, &clock_event_devices);
        chain_run(clock_event_notice_add, d);
    }
}

int clock_event_frequency_update(clock_event_unit* dev, u32 frequency) {
    if (dev->features & clock_event_feat_oneshot) clock_event_configure(dev, frequency);
    // Programs the pending expiry again, since the old tick count was made with the old factors.
    if (dev->mode == clock_event_oneshot) return clock_event_program(dev, dev->next_event, false);
    return 0;
}

void clock_event_mode_set(clock_event_unit* dev, u32 mode) {
    if (dev->mode == mode) return;
    dev->set_mode(mode, dev);
    dev->mode = mode;
    // A zero multiplier would turn each delta into 0 ticks.
    if (mode == clock_event_oneshot && KERN_WARN_IF(!dev->multiplier)) dev->multiplier = 1;
}

void clock_event_shutdown_device(clock_event_unit* dev) {
    clock_event_mode_set(dev, clock_event_shutdown);
    dev->next_event = clock_event_never;
}

// Tries the smallest delta three times, reading the time afresh, then raises it: 1000 becomes
// 5000, then 7500, then 11,250 ns, up to one tick. Failure there gives -etime. The raised minimum
// stays in the device, so later programming starts from it.
int clock_event_program_min(clock_event_unit* dev) {
    for (;;) {
        for (int i = 0; i < 3; i++) {
            dev->next_event = mono_time_ns() + dev->min_delta_ns;
            if (dev->mode == clock_event_shutdown) return 0;
            dev->retries++;
            u32 ticks = u32((u64(dev->min_delta_ns) * dev->multiplier) >> dev->shift);
            if (dev->set_next_event(ticks, dev) == 0) return 0;
        }
        if (dev->min_delta_ns >= one_tick_ns) {
            log_printf(KERN_WARNING "clock event %s: reprogramming gave up\n", dev->name ? dev->name : "?");
            dev->next_event = clock_event_never;
            return -etime;
        }
        if (dev->min_delta_ns < 5000) dev->min_delta_ns = 5000;
        else dev->min_delta_ns += dev->min_delta_ns / 2;
        if (dev->min_delta_ns > one_tick_ns) dev->min_delta_ns = one_tick_ns;
        log_printf(KERN_WARNING "clock event %s: minimum delta raised to %lld ns\n", dev->name ? dev->name : "?",
                   dev->min_delta_ns);
    }
}

// A past expiry gives -etime unless force is set, when the shortest delta is used; a negative one
// fails even with force. next_event is stored before the clamps, so an expiry beyond max_delta_ns
// interrupts early while the wanted time stays on record. Devices with clock_event_feat_ktime take
// the expiry itself and skip the clamps.
int clock_event_program(clock_event_unit* dev, s64 expiry, bool force) {
    if (expiry < 0) {
        if (!negative_expiry_warned) {
            negative_expiry_warned = true;
            log_printf(KERN_WARNING "clock event %s: negative expiry\n", dev->name ? dev->name : "?");
        }
        return -etime;
    }
    dev->next_event = expiry;
    if (dev->mode == clock_event_shutdown) return 0;
    if (dev->features & clock_event_feat_ktime) return dev->set_next_time(expiry, dev);
    s64 delta = expiry - mono_time_ns();
    if (delta <= 0) return force ? clock_event_program_min(dev) : -etime;
    if (delta < dev->min_delta_ns) delta = dev->min_delta_ns;
    if (delta > dev->max_delta_ns) delta = dev->max_delta_ns;
    u32 ticks = u32((u64(delta) * dev->multiplier) >> dev->shift);
    int rc = dev->set_next_event(ticks, dev);
    if (rc && force) return clock_event_program_min(dev);
    return rc;
}

int clock_event_notifier_add(notify_block* block) {
    spinlock_irqsave_guard g(clock_event_lock);
    return notify_chain_raw_add(&clock_event_chain, block);
}

void clock_event_state_notice(unsigned long code, void* arg) {
    spinlock_irqsave_guard g(clock_event_lock);
    chain_run(code, arg);
    if (code != clock_event_notice_cpu_dead) return;
    u32 mask = 1u << *static_cast<int*>(arg);
    while (!list_empty(&clock_event_released)) list_del_init(clock_event_released.next);
    list_for_each_safe(pos, tmp, &clock_event_devices) {
        auto* d = list_entry(pos, clock_event_unit, link);
        // The exact match on the mask leaves devices that serve further CPUs in place; one of the
        // dead CPU's own that is still in use traps.
        if (d->cpu_mask == mask && !tick_is_broadcast_device(d)) {
            if (d->mode != clock_event_unused) clock_event_bug();
            list_del_init(&d->link);
        }
    }
}

// Takes no lock: the caller must hold clock_event_lock, as a listener on the chain does, because
// the lists change here. The old device goes back to unused before it is released, so that it can
// be taken again as a new one; the new device leaves unused for shutdown and so counts as taken.
void clock_event_device_exchange(clock_event_unit* old_dev, clock_event_unit* new_dev) {
    irq_guard g;
    if (old_dev) {
        clock_event_mode_set(old_dev, clock_event_unused);
        list_del(&old_dev->link);
        list_add(&old_dev->link, &clock_event_released);
    }
    if (new_dev) {
        if (new_dev->mode != clock_event_unused) clock_event_bug();
        clock_event_shutdown_device(new_dev);
    }
}

void clock_event_noop_handler(clock_event_unit*) {}

}  // namespace kern
