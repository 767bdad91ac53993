// PIT channel 0 as the global clock-event unit.
//
// Channel 0 shares the command port with channel 2 (calibration and delays), but each command
// names its channel and each channel keeps its own byte order, so only channel 0's own
// sequences need the lock here. The unit may be asked for from any CPU (the broadcast device
// is programmed by whichever CPU enters deep idle), so every access takes it.
#include "x86/clocks/pit_clock_event.h"

#include "base/hw.h"
#include "base/log.h"
#include "base/spinlock.h"
#include "irq_time/irq/irq_action.h"
#include "irq_time/time/tick.h"
#include "irq_time/time/tick_periodic.h"
#include "x86/clocks/tsc.h"

namespace kern {

namespace {

spinlock pit_channel0_lock = SPINLOCK_INIT("pit_channel0_lock");
bool pit_borrowed;   // channel and line lent out: the unit only records (under the lock)
bool pit_line_held;
bool pit_registered;

// The periodic count: the input rate over the tick rate, rounded.
constexpr u32 pit_periodic_count = (pit_input_hz + ticks_per_second / 2) / ticks_per_second;
constexpr u32 pit_irq_flags = irqf_timer | irqf_no_thread | irqf_no_suspend;

void count_write(u32 count) {
    port_out8(pit_channel0_port, u8(count & 0xff));
    port_out8(pit_channel0_port, u8(count >> 8));
}

// The hardware side of a mode, with the channel lock held.
void mode_apply(u32 mode) {
    switch (mode) {
    case clock_event_periodic:
        port_out8(pit_command_port, pit_cmd_ch0_rate);
        count_write(pit_periodic_count);
        break;
    case clock_event_oneshot:
        // Counting starts with the count set_next_event writes.
        port_out8(pit_command_port, pit_cmd_ch0_oneshot);
        break;
    default:
        // Interrupt on terminal count with the longest count: a counter that was running
        // stops after at most one more interrupt, which the handler drops as the unit is
        // shut down (a bare command would leave some models counting at the old rate).
        port_out8(pit_command_port, pit_cmd_ch0_oneshot);
        count_write(0);
        break;
    }
}

bool unit_running(const clock_event_unit* u) { return u->mode == clock_event_periodic || u->mode == clock_event_oneshot; }

int line_request() {
    int r = irq_handler_request(0, pit_event_interrupt, nullptr, pit_irq_flags, "timer", &pit_event_unit);
    if (r == 0) pit_line_held = true;
    return r;
}

}  // namespace

clock_event_unit pit_event_unit;

int pit_event_set_next(u32 ticks, clock_event_unit*) {
    if (ticks < 1) ticks = 1;
    if (ticks > pit_max_delta_ticks) ticks = pit_max_delta_ticks;
    spinlock_irqsave_guard g(pit_channel0_lock);
    if (!pit_borrowed) count_write(ticks);
    return 0;
}

void pit_event_set_mode(u32 mode, clock_event_unit* unit) {
    spinlock_irqsave_guard g(pit_channel0_lock);
    if (!pit_borrowed) mode_apply(mode);
    unit->mode = mode;
}

int pit_event_interrupt(u32, void* cookie) {
    auto* u = static_cast<clock_event_unit*>(cookie);
    // The last count of a channel shut down, or of a mode just left, belongs to nobody.
    if (!unit_running(u)) return irq_handled;
    u->events++;
    if (u->event_handler) u->event_handler(u);
    return irq_handled;
}

int pit_clock_event_register() {
    clock_event_unit* u = &pit_event_unit;
    *u = clock_event_unit{};
    u->set_next_event = pit_event_set_next;
    u->set_mode = pit_event_set_mode;
    u->name = "pit";
    u->rating = pit_event_rating;
    u->irq = 0;
    u->features = clock_event_feat_periodic | clock_event_feat_oneshot;
    u->cpu_mask = (1u << max_cpus) - 1;
    {
        // The firmware leaves the channel running: quiet it before the line opens.
        spinlock_irqsave_guard g(pit_channel0_lock);
        mode_apply(clock_event_shutdown);
    }
    if (int r = line_request()) {
        log_printf(KERN_ERR "pit: interrupt line 0 not available (%d); no broadcast device\n", r);
        return r;
    }
    pit_registered = true;
    clock_event_device_register(u, pit_input_hz, pit_min_delta_ticks, pit_max_delta_ticks);
    return 0;
}

int pit_channel0_borrow() {
    clock_event_unit* u = &pit_event_unit;
    {
        spinlock_irqsave_guard g(pit_channel0_lock);
        if (pit_borrowed) return -ebusy;
        bool relied_on = tick_is_broadcast_device(u) && (broadcast_mask_get() || broadcast_oneshot_mask_get());
        if (unit_running(u) || relied_on) return -ebusy;
        pit_borrowed = true;
    }
    if (pit_line_held) {
        irq_handler_release(0, u);
        pit_line_held = false;
    }
    return 0;
}

int pit_channel0_return() {
    clock_event_unit* u = &pit_event_unit;
    if (!pit_borrowed) return -einval;
    {
        // The recorded mode back on the hardware; a borrower's running count ends here.
        spinlock_irqsave_guard g(pit_channel0_lock);
        pit_borrowed = false;
        mode_apply(u->mode == clock_event_unused ? clock_event_shutdown : u->mode);
    }
    int r = pit_registered ? line_request() : 0;
    if (r) log_printf(KERN_ERR "pit: interrupt line 0 not given back (%d)\n", r);
    // An event asked for meanwhile was only recorded.
    if (!r && u->mode == clock_event_oneshot && u->next_event != clock_event_never)
        clock_event_program(u, u->next_event, true);
    return r;
}

void pit_clock_event_reset() {
    if (pit_line_held) irq_handler_release(0, &pit_event_unit);
    pit_line_held = pit_borrowed = pit_registered = false;
    pit_event_unit = clock_event_unit{};
}

}  // namespace kern
