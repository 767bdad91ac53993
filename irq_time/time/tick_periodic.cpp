// The periodic tick: device selection on the clock-event chain, periodic service of the CPU
// devices and the periodic broadcast.
#include "irq_time/time/tick_periodic.h"

#include "base/hw.h"
#include "base/log.h"
#include "core/kernel/profiler.h"
#include "irq_time/time/clock_event.h"
#include "irq_time/irq/irq_affinity.h"
#include "irq_time/time/tick.h"
#include "irq_time/time/tick_layer.h"
#include "irq_time/time/timekeeping.h"
#include "irq_time/timers/wheel_timer.h"
#include "sched/core/run_queue.h"
#include "x86/entry/irq_stack.h"
#include "x86/entry/register_frame.h"

namespace kern {

// Picks the device that ticks each CPU, plus one broadcast device that stands in for CPU devices
// that do not work or that stop in deep idle. Events arrive through tick_notify: a new device goes
// to take_device, which installs it for this CPU or offers it for broadcast, and the other notices
// change the masks, suspend or resume devices, or retire a CPU. Periodic broadcast ticks the CPUs
// in broadcast_mask, while one-shot broadcast watches the next_event of the CPUs in
// broadcast_oneshot_mask. tick_device_lock covers installing and removing CPU devices and
// broadcast_lock the broadcast state; take_device takes the second while holding the first.
KERN_PERCPU(tick_device_slot, tick_device_slots);
// The CPU that advances the shared tick count. -2 means that no tick device has been installed
// yet, -1 that the last owner went down with no other CPU online.
int tick_owner_cpu = -2;
s64 tick_period;
s64 tick_next_period;
// Once set, broadcast_on_off leaves a CPU in broadcast_mask even when asked to switch its
// broadcast off.
u32 broadcast_forced;

namespace {

spinlock tick_device_lock = SPINLOCK_INIT("tick_device_lock");
spinlock broadcast_lock = SPINLOCK_INIT("broadcast_lock");
tick_device_slot broadcast_device;
// CPUs that depend on the broadcast device, in either mode.
u32 broadcast_mask;
// CPUs whose own device may be stopped; broadcast_oneshot_handler wakes them when that device's
// next_event is due.
u32 broadcast_oneshot_mask;
// Work set of the two broadcast handlers, filled and used under broadcast_lock.
u32 broadcast_scratch_mask;

// 10 ms, which makes 100 ticks a second.
constexpr s64 default_period_ns = 10'000'000;

// The masks are 32 bits wide, so the CPU number must lie between 0 and 31.
inline u32 cpu_bit(int cpu) { return 1u << cpu; }
inline u32 online_cpus() { return __atomic_load_n(&cpu_online_word, __ATOMIC_ACQUIRE); }
inline void mask_set(u32* m, int cpu) { __atomic_fetch_or(m, cpu_bit(cpu), __ATOMIC_SEQ_CST); }
inline void mask_clear(u32* m, int cpu) { __atomic_fetch_and(m, ~cpu_bit(cpu), __ATOMIC_SEQ_CST); }

bool user_mode_frame() {
    register_frame* f = this_cpu(irq_register_frame);
    // The low two bits of cs hold the privilege level, and 3 is user mode. Without a frame the
    // tick counts as kernel time.
    return f && (f->cs & 3) == 3;
}

s64 next_period_read() {
    for (;;) {
        u32 s = tick_seq_read_begin();
        s64 v = tick_next_period;
        if (!tick_seq_read_retry(s)) return v;
    }
}

// Runs the handler of this CPU directly and reaches the others through the broadcast hook of the
// lowest CPU left in the mask. On CPU 0 a mask of 0b1101 calls its own handler, leaves 0b1100 and
// uses CPU 2's device to send to CPUs 2 and 3. Each CPU in the mask must have a device, since the
// pointer is used unchecked.
void broadcast_deliver(u32 mask) {
    int cpu = this_cpu_id();
    if (mask & cpu_bit(cpu)) {
        mask &= ~cpu_bit(cpu);
        clock_event_unit* own = per_cpu(tick_device_slots, cpu).device;
        own->event_handler(own);
    }
    if (mask) {
        clock_event_unit* first = per_cpu(tick_device_slots, __builtin_ctz(mask)).device;
        first->broadcast(mask);
    }
}

void broadcast_start_periodic(clock_event_unit* bc) {
    if (bc) tick_setup_periodic(bc, 1);
}

void broadcast_oneshot_setup(clock_event_unit* bc);

// The broadcast device started for a mask that was empty, in the broadcast's mode: once the
// CPUs run one-shot, periodic service would replace the one-shot handler the sleeping CPUs
// rely on.
void broadcast_start(clock_event_unit* bc) {
    if (broadcast_device.mode == tick_mode_oneshot) broadcast_oneshot_setup(bc);
    else broadcast_start_periodic(bc);
}

// Returns true when the broadcast has to tick this CPU, in which case the caller leaves the device
// unprogrammed.
bool tick_device_uses_broadcast(clock_event_unit* dev, int cpu) {
    spinlock_irqsave_guard g(broadcast_lock);
    bool functional = (dev->features & (clock_event_feat_periodic | clock_event_feat_oneshot)) &&
                      !(dev->features & clock_event_feat_dummy);
    if (!functional) {
        // The handler is needed even though the device raises no events itself, because
        // broadcast_deliver calls it on the CPU's behalf.
        dev->event_handler = tick_periodic_handler;
        mask_set(&broadcast_mask, cpu);
        broadcast_start_periodic(broadcast_device.device);
        return true;
    }
    if (!(dev->features & clock_event_feat_c3stop)) {
        mask_clear(&broadcast_mask, cpu);
        mask_clear(&broadcast_oneshot_mask, cpu);
    }
    return false;
}

bool broadcast_device_check(clock_event_unit* dev) {
    spinlock_irqsave_guard g(broadcast_lock);
    clock_event_unit* cur = broadcast_device.device;
    // The broadcast device has to wake CPUs whose own timers have stopped, so one that stops in
    // deep idle itself cannot serve.
    if (dev->features & (clock_event_feat_dummy | clock_event_feat_c3stop)) return false;
    if (cur && cur->rating >= dev->rating) return false;
    clock_event_device_exchange(cur, dev);
    broadcast_device.device = dev;
    // With no CPU waiting for broadcast the device is kept but not started; broadcast_on_off
    // starts it when the first CPU joins.
    if (broadcast_mask) broadcast_start_periodic(dev);
    return true;
}

// Decides whether a newly added device replaces this CPU's current one. The notify_handled_stop
// result means the device found a use, as CPU device or as broadcast device; 1 means neither
// wanted it.
int take_device(clock_event_unit* dev) {
    int cpu = this_cpu_id();
    u32 bit = cpu_bit(cpu);
    u32 flags = spinlock_acquire_irqsave(&tick_device_lock);
    tick_device_slot* slot = &this_cpu(tick_device_slots);
    clock_event_unit* cur = slot->device;
    bool take = (dev->cpu_mask & bit) != 0;
    // A device that serves more CPUs than this one is acceptable if its interrupt can be steered
    // here and the current device is not already exclusive to this CPU. On CPU 0, a device with
    // mask 0x3 loses to a current one with mask 0x1, whatever the ratings.
    if (take && dev->cpu_mask != bit) {
        if (!irq_affinity_settable(dev->irq) || (cur && cur->cpu_mask == bit)) take = false;
    }
    if (take && cur) {
        // One-shot ability counts before rating, so a better rated device without it does not
        // displace one that has it. Equal ratings keep the current device.
        if ((cur->features & clock_event_feat_oneshot) && !(dev->features & clock_event_feat_oneshot)) take = false;
        else if (cur->rating >= dev->rating) take = false;
    }
    if (!take) {
        spinlock_release_irqrestore(&tick_device_lock, flags);
        return broadcast_device_check(dev) ? notify_handled_stop : 1;
    }
    void (*old_handler)(clock_event_unit*) = nullptr;
    s64 old_next = clock_event_never;
    if (cur) {
        // Handler and expiry are saved so that a replacement in one-shot mode can carry on where
        // the old device stopped. The old device gets a handler that does nothing, in case a late
        // event still arrives.
        old_handler = cur->event_handler;
        old_next = cur->next_event;
        cur->event_handler = clock_event_noop_handler;
    }
    // A device that also holds the broadcast role is shut down but not handed back in the
    // exchange, so it can go on in that role.
    if (cur && tick_is_broadcast_device(cur)) {
        clock_event_shutdown_device(cur);
        cur = nullptr;
    }
    clock_event_device_exchange(cur, dev);
    // The slot still holds the old pointer here, even if cur was cleared above, so this branch is
    // for a CPU's first device.
    if (!slot->device) {
        // The very first device in the system sets the owner, the period and the starting time of
        // the tick.
        if (tick_owner_cpu == -2) {
            tick_owner_cpu = cpu;
            tick_next_period = mono_time_ns();
            tick_period = default_period_ns;
        }
        slot->mode = tick_mode_periodic;
    }
    slot->device = dev;
    if (dev->cpu_mask != bit) irq_affinity_set(dev->irq, bit);
    if (!tick_device_uses_broadcast(dev, cpu)) {
        if (slot->mode == tick_mode_periodic) tick_setup_periodic(dev, 0);
        else tick_oneshot_setup(dev, old_handler, old_next);
    }
    if (dev->features & clock_event_feat_oneshot) tick_oneshot_notify();
    spinlock_release_irqrestore(&tick_device_lock, flags);
    return notify_handled_stop;
}

// Callers hold broadcast_lock, so no CPU can join the mask between the test and the shutdown.
void broadcast_shutdown_if_idle() {
    if (!broadcast_mask && broadcast_device.device) clock_event_shutdown_device(broadcast_device.device);
}

void cpu_dying(int cpu) {
    // A local timer's registers are reachable only from its own CPU: it stops here, so that
    // the dead CPU's hand-over later (on another CPU) leaves the hardware alone.
    if (cpu == this_cpu_id()) {
        spinlock_irqsave_guard g(tick_device_lock);
        if (clock_event_unit* d = per_cpu(tick_device_slots, cpu).device) clock_event_mode_set(d, clock_event_unused);
    }
    if (tick_owner_cpu != cpu) return;
    // The lowest other online CPU takes over: with CPUs 1 and 2 online and CPU 1 dying, 0b0110
    // becomes 0b0100 and CPU 2 is the owner.
    u32 others = online_cpus() & ~cpu_bit(cpu);
    tick_owner_cpu = others ? __builtin_ctz(others) : -1;
}

void cpu_dead(int cpu) {
    {
        spinlock_irqsave_guard g(broadcast_lock);
        // Both bits go before the idle test, which would otherwise still see the dead CPU as a
        // user of the broadcast.
        mask_clear(&broadcast_oneshot_mask, cpu);
        mask_clear(&broadcast_mask, cpu);
        if (broadcast_device.mode == tick_mode_periodic) broadcast_shutdown_if_idle();
    }
    spinlock_irqsave_guard g(tick_device_lock);
    tick_device_slot* slot = &per_cpu(tick_device_slots, cpu);
    // The CPU starts in periodic mode again if it comes back, and the empty slot makes its next
    // device count as a first one.
    slot->mode = tick_mode_periodic;
    if (slot->device) clock_event_device_exchange(slot->device, nullptr);
    slot->device = nullptr;
}

void tick_suspend_local() {
    {
        spinlock_irqsave_guard g(tick_device_lock);
        if (clock_event_unit* d = this_cpu(tick_device_slots).device) clock_event_shutdown_device(d);
    }
    spinlock_irqsave_guard g(broadcast_lock);
    if (broadcast_device.device) clock_event_shutdown_device(broadcast_device.device);
}

void tick_resume_local() {
    bool served;
    {
        spinlock_irqsave_guard g(broadcast_lock);
        clock_event_unit* bc = broadcast_device.device;
        if (bc) {
            // The device is resumed first, and its working mode is set afterwards if some CPU
            // depends on it.
            clock_event_mode_set(bc, clock_event_resume);
            if (broadcast_mask) {
                if (broadcast_device.mode == tick_mode_oneshot) clock_event_mode_set(bc, clock_event_oneshot);
                else broadcast_start_periodic(bc);
            }
        }
        // Only periodic broadcast ticks the CPU in its place; one-shot broadcast wakes it.
        served = broadcast_device.mode == tick_mode_periodic && (broadcast_mask & cpu_bit(this_cpu_id()));
    }
    spinlock_irqsave_guard g(tick_device_lock);
    tick_device_slot* slot = &this_cpu(tick_device_slots);
    if (!slot->device) return;
    clock_event_mode_set(slot->device, clock_event_resume);
    // The broadcast already ticks this CPU, so starting its own device as well would tick it
    // twice.
    if (served) return;
    if (slot->mode == tick_mode_periodic) tick_setup_periodic(slot->device, 0);
    else tick_oneshot_resume();
}

int broadcast_set_event(clock_event_unit* bc, s64 expiry, bool force) {
    if (bc->mode != clock_event_oneshot) clock_event_mode_set(bc, clock_event_oneshot);
    return clock_event_program(bc, expiry, force);
}

// Runs under broadcast_lock whenever a CPU switches to one-shot mode, and also when the first CPU
// joins an empty mask in that mode. The first call converts the broadcast device; later ones find
// the handler in place and just take the calling CPU out of the one-shot mask.
void broadcast_oneshot_setup(clock_event_unit* bc) {
    int cpu = this_cpu_id();
    broadcast_device.mode = tick_mode_oneshot;
    if (bc->event_handler == broadcast_oneshot_handler) {
        mask_clear(&broadcast_oneshot_mask, cpu);
        return;
    }
    bool was_periodic = bc->mode == clock_event_periodic;
    bc->event_handler = broadcast_oneshot_handler;
    tick_owner_cpu = cpu;
    // The other CPUs in broadcast_mask may still rely on the periodic broadcast for their ticks,
    // so they move to the one-shot mask. With 0b0111 and CPU 1 calling, 0b0101 is added.
    u32 scratch = broadcast_mask & ~cpu_bit(cpu);
    __atomic_fetch_or(&broadcast_oneshot_mask, scratch, __ATOMIC_SEQ_CST);
    // The one-shot handler decides by next_event whom to wake, so the waiting CPUs are given the
    // next tick as their expiry before the device is programmed for it.
    if (was_periodic && scratch) {
        clock_event_mode_set(bc, clock_event_oneshot);
        for (int c = 0; c < max_cpus; c++)
            if (scratch & cpu_bit(c)) per_cpu(tick_device_slots, c).device->next_event = tick_next_period;
        broadcast_set_event(bc, tick_next_period, true);
    } else {
        // With no expiry pending, the first CPU to go idle with a real one compares as earlier and
        // programs the device.
        bc->next_event = clock_event_never;
    }
}

void broadcast_oneshot_control(unsigned long code) {
    int cpu = this_cpu_id();
    clock_event_unit* dev = per_cpu(tick_device_slots, cpu).device;
    clock_event_unit* bc = broadcast_device.device;
    // Nothing needs handing over unless the broadcast runs one-shot and this CPU's device stops in
    // deep idle.
    if (!bc || broadcast_device.mode != tick_mode_oneshot || !dev || !(dev->features & clock_event_feat_c3stop))
        return;
    spinlock_irqsave_guard g(broadcast_lock);
    if (code == clock_event_notice_broadcast_enter) {
        if (broadcast_oneshot_mask & cpu_bit(cpu)) return;
        mask_set(&broadcast_oneshot_mask, cpu);
        // The CPU's device stops, but its next_event has to stay intact: the test below and
        // broadcast_oneshot_handler both read it.
        clock_event_mode_set(dev, clock_event_shutdown);
        // The broadcast device moves only for an earlier expiry. If it is set for 200 and this CPU
        // needs 150 it is reprogrammed to 150; a need for 250 is picked up when the handler scans
        // the mask.
        if (dev->next_event < bc->next_event) broadcast_set_event(bc, dev->next_event, true);
    } else if (code == clock_event_notice_broadcast_exit) {
        if (!(broadcast_oneshot_mask & cpu_bit(cpu))) return;
        mask_clear(&broadcast_oneshot_mask, cpu);
        clock_event_mode_set(dev, clock_event_oneshot);
        // The pending expiry goes back to the CPU's own device. It is forced because it may have
        // passed while the CPU slept.
        if (dev->next_event != clock_event_never) clock_event_program(dev, dev->next_event, true);
    }
}

}  // namespace

// Wakes each CPU in the one-shot mask whose expiry has come and programs the earliest of the rest.
// At time 100, expiries of 90, 100, 130 and 115 deliver to the first two and leave 115 as the next
// event. The handler clears no bits in the mask; a woken CPU does that with its exit notice.
void broadcast_oneshot_handler(clock_event_unit* dev) {
    spinlock_raw_acquire(&broadcast_lock);
    for (;;) {
        broadcast_scratch_mask = 0;
        dev->next_event = clock_event_never;
        s64 now = mono_time_ns();
        s64 next = clock_event_never;
        for (int c = 0; c < max_cpus; c++) {
            if (!(broadcast_oneshot_mask & cpu_bit(c))) continue;
            clock_event_unit* td = per_cpu(tick_device_slots, c).device;
            if (td->next_event <= now) broadcast_scratch_mask |= cpu_bit(c);
            else if (td->next_event < next) next = td->next_event;
        }
        broadcast_deliver(broadcast_scratch_mask);
        // A refused expiry has passed during the delivery, so the mask is scanned again with a
        // fresh time.
        if (next == clock_event_never || !broadcast_set_event(dev, next, false)) break;
    }
    spinlock_raw_release(&broadcast_lock);
}

void broadcast_switch_to_oneshot() {
    spinlock_irqsave_guard g(broadcast_lock);
    if (clock_event_unit* bc = broadcast_device.device) broadcast_oneshot_setup(bc);
}

void broadcast_oneshot_check(int cpu) {
    if (!(broadcast_oneshot_mask & cpu_bit(cpu))) return;
    if (clock_event_unit* d = per_cpu(tick_device_slots, cpu).device) clock_event_mode_set(d, clock_event_oneshot);
}

// The meaning of arg depends on the code: the device for an add, a pointer to the CPU number for
// broadcast on, off and force and for a CPU going down. It is not used for the other notices.
int tick_notify(notify_block*, unsigned long code, void* arg) {
    switch (code) {
    case clock_event_notice_add:
        return take_device(static_cast<clock_event_unit*>(arg));
    case clock_event_notice_broadcast_on:
    case clock_event_notice_broadcast_off:
    case clock_event_notice_broadcast_force:
        broadcast_on_off(code, static_cast<int*>(arg));
        break;
    case clock_event_notice_broadcast_enter:
    case clock_event_notice_broadcast_exit:
        broadcast_oneshot_control(code);
        break;
    case clock_event_notice_suspend:
        tick_suspend_local();
        break;
    case clock_event_notice_resume:
        tick_resume_local();
        break;
    case clock_event_notice_cpu_dying:
        cpu_dying(*static_cast<int*>(arg));
        break;
    case clock_event_notice_cpu_dead:
        cpu_dead(*static_cast<int*>(arg));
        break;
    default:
        break;
    }
    return 1;
}

void tick_periodic_run(int cpu) {
    // One CPU moves the shared time, or the count would rise once per CPU and period; the local
    // work below is done on each ticking CPU.
    if (cpu == tick_owner_cpu) {
        u32 f = tick_seq_write_lock();
        tick_next_period += tick_period;
        tick_counter_advance(1);
        tick_seq_write_unlock(f);
    }
    tick_local_update(user_mode_frame() ? 1 : 0);
    profiler_tick_sample(1);
}

void tick_periodic_handler(clock_event_unit* dev) {
    int cpu = this_cpu_id();
    tick_periodic_run(cpu);
    if (dev->mode != clock_event_oneshot) return;
    // The next event is counted from the last programmed one, not from the present, so handler
    // delays do not add up. With an event at 100, a period of 10 and the clock at 125, 110 and 120
    // are refused and 130 is taken.
    s64 next = dev->next_event + tick_period;
    for (;;) {
        if (!clock_event_program(dev, next, false)) return;
        // Missed periods still count when time keeping can tell how many passed.
        if (tk_clock_valid_for_high_res()) tick_periodic_run(cpu);
        next += tick_period;
    }
}

void tick_setup_periodic(clock_event_unit* dev, int broadcast) {
    dev->event_handler = broadcast ? broadcast_periodic_handler : tick_periodic_handler;
    // A dummy device has its handler set for broadcast_deliver, but there is no hardware to start.
    if (dev->features & clock_event_feat_dummy) return;
    if ((dev->features & clock_event_feat_periodic) && !broadcast_oneshot_active()) {
        clock_event_mode_set(dev, clock_event_periodic);
        return;
    }
    // Without a usable periodic mode the device is programmed one tick at a time, beginning with
    // the shared next tick and skipping those already past.
    s64 next = next_period_read();
    clock_event_mode_set(dev, clock_event_oneshot);
    while (clock_event_program(dev, next, false)) next += tick_period;
}

void tick_oneshot_setup(clock_event_unit* dev, void (*handler)(clock_event_unit*), s64 next_event) {
    // The replaced device may have had no handler; the empty one keeps an event from calling
    // through a null pointer.
    dev->event_handler = handler ? handler : clock_event_noop_handler;
    clock_event_mode_set(dev, clock_event_oneshot);
    clock_event_program(dev, next_event, true);
}

tick_device_slot* tick_device_of(int cpu) { return &per_cpu(tick_device_slots, cpu); }

int tick_oneshot_available() {
    clock_event_unit* d = this_cpu(tick_device_slots).device;
    if (!d || !(d->features & clock_event_feat_oneshot)) return 0;
    // A device that stops in deep idle is good enough only if a one-shot broadcast device can wake
    // the CPU in its place.
    if (!(d->features & clock_event_feat_c3stop)) return 1;
    return broadcast_oneshot_available();
}

int broadcast_oneshot_available() {
    clock_event_unit* bc = broadcast_device.device;
    return bc && (bc->features & clock_event_feat_oneshot) ? 1 : 0;
}

bool tick_is_broadcast_device(const clock_event_unit* dev) { return dev && dev == broadcast_device.device; }
int broadcast_oneshot_active() { return broadcast_device.mode == tick_mode_oneshot; }
tick_device_slot* broadcast_device_slot() { return &broadcast_device; }
u32 broadcast_mask_get() { return broadcast_mask; }
u32 broadcast_oneshot_mask_get() { return broadcast_oneshot_mask; }

void broadcast_periodic_handler(clock_event_unit* dev) {
    spinlock_raw_acquire(&broadcast_lock);
    broadcast_scratch_mask = online_cpus() & broadcast_mask;
    broadcast_deliver(broadcast_scratch_mask);
    if (dev->mode == clock_event_oneshot) {
        s64 next = dev->next_event + tick_period;
        // On one-shot hardware the handler sets up the next period itself. Each period that is
        // already past gets its own delivery, so the CPUs still receive those ticks.
        while (clock_event_program(dev, next, false)) {
            broadcast_deliver(online_cpus() & broadcast_mask);
            next += tick_period;
        }
    }
    spinlock_raw_release(&broadcast_lock);
}

void broadcast_on_off(unsigned long code, int* cpu_ptr) {
    int cpu = *cpu_ptr;
    if (!cpu_is_online(cpu)) {
        log_printf(KERN_WARNING "tick broadcast request for offline CPU %d ignored\n", cpu);
        return;
    }
    spinlock_irqsave_guard g(broadcast_lock);
    clock_event_unit* dev = per_cpu(tick_device_slots, cpu).device;
    clock_event_unit* bc = broadcast_device.device;
    if (!dev || !(dev->features & clock_event_feat_c3stop) || (dev->features & clock_event_feat_dummy)) return;
    // Both values are taken before the mask changes, because the end of the function compares the
    // mask before and after.
    bool was_empty = !broadcast_mask;
    bool periodic = broadcast_device.mode == tick_mode_periodic;
    if (code == clock_event_notice_broadcast_on || code == clock_event_notice_broadcast_force) {
        if (!(broadcast_mask & cpu_bit(cpu))) {
            mask_set(&broadcast_mask, cpu);
            // Periodic broadcast now ticks this CPU, so its own device stops. In one-shot mode it
            // keeps running until the CPU enters deep idle.
            if (periodic) clock_event_shutdown_device(dev);
        }
        if (code == clock_event_notice_broadcast_force) broadcast_forced = 1;
    } else if (!broadcast_forced && (broadcast_mask & cpu_bit(cpu))) {
        mask_clear(&broadcast_mask, cpu);
        if (periodic) tick_setup_periodic(dev, 0);
    }
    // Without a broadcast device the mask is still updated, and broadcast_device_check starts a
    // later device from it.
    if (!bc) return;
    // The device is touched only when the mask becomes empty or stops being empty: 0 to 0b10
    // starts it, 0b10 to 0b110 leaves it alone, and a return to 0 shuts it down.
    if (!broadcast_mask) {
        if (!was_empty) clock_event_shutdown_device(bc);
    } else if (was_empty) {
        broadcast_start(bc);
    }
}

void tick_layer_reset() {
    for (int c = 0; c < max_cpus; c++) per_cpu(tick_device_slots, c) = {};
    // With -2 the next device added sets the owner, the period and the first tick time again.
    tick_owner_cpu = -2;
    tick_period = 0;
    tick_next_period = 0;
    broadcast_device = {};
    broadcast_mask = broadcast_oneshot_mask = broadcast_scratch_mask = 0;
    broadcast_forced = 0;
}

}  // namespace kern
