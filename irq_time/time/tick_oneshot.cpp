// The one-shot tick: the switch of a CPU's tick device to one-shot mode for the precise
// timers, and the tick emulated by a precise timer once it has switched.
#include "irq_time/time/tick_layer.h"

#include "base/hw.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "core/kernel/profiler.h"
#include "irq_time/time/clock_event.h"
#include "irq_time/time/tick.h"
#include "irq_time/time/tick_periodic.h"
#include "irq_time/time/timekeeping.h"
#include "irq_time/timers/wheel_timer.h"
#include "services/lockup_detector.h"
#include "x86/entry/irq_stack.h"
#include "x86/entry/register_frame.h"

namespace kern {

// Switches a CPU's tick device to one-shot programming and then produces the regular tick in
// software. A noted clock or device change sets bit 0 of check_clocks; tick_oneshot_change_check
// consumes it and either reports that high resolution is possible or enters low-resolution
// tickless mode itself. In high resolution a queued precise timer runs tick_emulation_callback,
// while in low resolution the device calls tickless_lowres_handler directly. Both paths let the
// CPU in tick_owner_cpu bring the shared tick count up to date, then do the local tick work and
// move the expiry on by whole periods.
KERN_PERCPU(tick_idle_state, tick_idle_states);
// Monotonic time of the last counted tick. Zero means not yet seeded; afterwards it moves by whole
// tick_period steps, which keeps the ticks in phase.
s64 last_tick_update;

namespace {
s64 tick_last_update_init();
}  // namespace

int tick_oneshot_mode_active() {
    irq_guard g;
    return this_cpu(tick_device_slots).mode == tick_mode_oneshot;
}

int tick_oneshot_resume() {
    // The device keeps its handler; the tick after the one due before the suspend comes first.
    clock_event_unit* dev = this_cpu(tick_device_slots).device;
    if (!dev) return -einval;
    clock_event_mode_set(dev, clock_event_oneshot);
    // A writer may be moving tick_next_period, so the read repeats until no update overlapped it.
    s64 next;
    for (;;) {
        u32 s = tick_seq_read_begin();
        next = tick_next_period;
        if (!tick_seq_read_retry(s)) break;
    }
    return clock_event_program(dev, next, true);
}

void tick_oneshot_notify() { __atomic_fetch_or(&this_cpu(tick_idle_states).check_clocks, 1u, __ATOMIC_SEQ_CST); }

void tick_clock_change_note() {
    for (int c = 0; c < max_cpus; c++)
        __atomic_fetch_or(&per_cpu(tick_idle_states, c).check_clocks, 1u, __ATOMIC_SEQ_CST);
}

int tick_oneshot_change_check(int tickless_only) {
    tick_idle_state* ts = this_cpu_ptr(&tick_idle_states);
    // Test and clear are one atomic step, so a change noted just afterwards stays set for the next
    // check. The bit is used up even when a later test returns 0.
    if (!(__atomic_fetch_and(&ts->check_clocks, ~1u, __ATOMIC_SEQ_CST) & 1)) return 0;
    if (ts->tickless_mode != tickless_inactive) return 0;
    if (!tk_clock_valid_for_high_res() || !tick_oneshot_available()) return 0;
    // Nothing has been switched yet when 1 is returned; the caller has to do that.
    if (!tickless_only) return 1;
    if (!tickless_enabled) return 0;
    // Without high resolution: the device itself is programmed one tick ahead each time, so an
    // idle CPU can still stop its tick.
    irq_guard g;
    if (tick_oneshot_switch(tickless_lowres_handler)) return 0;
    ts->tickless_mode = tickless_lowres;
    precise_timer* t = &ts->emulation_timer;
    precise_timer_init(t, clock_id_monotonic, precise_mode_abs);
    t->expiry_ns = t->soft_expiry_ns = tick_last_update_init();
    // A nonzero result means the expiry was not taken. With a start of 100 ms, a 10 ms period and
    // the clock at 123 ms, 110 and 120 are passed over and 130 is programmed.
    while (tick_device_program(t->expiry_ns, 0)) {
        t->expiry_ns += tick_period;
        t->soft_expiry_ns = t->expiry_ns;
    }
    return 0;
}

int tick_oneshot_switch(void (*handler)(clock_event_unit*)) {
    tick_device_slot* slot = tick_device_of(this_cpu_id());
    clock_event_unit* dev = slot->device;
    if (!dev || !(dev->features & clock_event_feat_oneshot) || (dev->features & clock_event_feat_dummy)) {
        log_printf(KERN_INFO "tick: CPU %d: %s%s\n", this_cpu_id(), dev ? dev->name : "no tick device",
                   !dev ? "" : (dev->features & clock_event_feat_dummy) ? " is not functional" : " has no one-shot mode");
        return -einval;
    }
    slot->mode = tick_mode_oneshot;
    // The handler goes in before the mode changes, so the first one-shot event already finds it.
    dev->event_handler = handler;
    clock_event_mode_set(dev, clock_event_oneshot);
    // The broadcast device has to follow, because broadcast_oneshot_control ignores idle notices
    // until the broadcast is in one-shot mode.
    broadcast_switch_to_oneshot();
    return 0;
}

int tick_highres_switch() { return tick_oneshot_switch(precise_timer_interrupt); }

int tick_device_program(s64 expiry, int force) {
    clock_event_unit* dev = tick_device_of(this_cpu_id())->device;
    if (!dev) return -einval;
    return clock_event_program(dev, expiry, force != 0);
}

// Counts all whole periods since last_tick_update in one go. With a 10 ms period, a last update at
// 100 ms and now at 135 ms, the first step gives 110, n is 2, the update time becomes 130, the
// count rises by 3 and the next tick is due at 140.
void tickless_tick_count_update(s64 now) {
    if (now - last_tick_update < tick_period) return;
    u32 f = tick_seq_write_lock();
    s64 delta = now - last_tick_update;
    // The first test ran without the lock, so another CPU may have counted these ticks already;
    // the difference is taken again under it.
    if (delta >= tick_period) {
        delta -= tick_period;
        last_tick_update += tick_period;
        s64 n = 0;
        if (delta >= tick_period) {
            n = delta / tick_period;
            last_tick_update += n * tick_period;
        }
        tick_counter_advance(u32(n + 1));
        tick_next_period = last_tick_update + tick_period;
    }
    tick_seq_write_unlock(f);
}

namespace {

s64 tick_last_update_init() {
    u32 f = tick_seq_write_lock();
    // The first caller takes over the periodic tick's next due time, so the emulated tick
    // continues in the same phase. Later callers get the running value.
    if (!last_tick_update) last_tick_update = tick_next_period;
    s64 v = last_tick_update;
    tick_seq_write_unlock(f);
    return v;
}

}  // namespace

int tick_emulation_callback(precise_timer* t) {
    s64 now = mono_time_ns();
    int cpu = this_cpu_id();
    // cpu_dying leaves -1 when no other CPU was online to take over; the first CPU to tick claims
    // the duty.
    if (tick_owner_cpu == -1) tick_owner_cpu = cpu;
    if (tick_owner_cpu == cpu) tickless_tick_count_update(now);
    // Without an interrupt frame the local accounting is skipped, but the time update and the
    // forwarding still happen.
    if (register_frame* f = this_cpu(irq_register_frame)) {
        tick_idle_state* ts = this_cpu_ptr(&tick_idle_states);
        if (ts->tick_stopped) {
            soft_lockup_touch();
            ts->idle_ticks_stamp++;   // this tick accounts itself
        }
        tick_local_update((f->cs & 3) == 3 ? 1 : 0);
        profiler_tick_sample(1);
    }
    precise_timer_forward(t, now, tick_period);
    return precise_restart;
}

void tickless_lowres_reprogram(tick_idle_state* ts, s64 now) {
    precise_timer* t = &ts->emulation_timer;
    for (;;) {
        precise_timer_forward(t, now, tick_period);
        if (!tick_device_program(t->expiry_ns, 0)) return;
        // The device refused an expiry that had passed meanwhile, so the next round needs a fresh
        // time.
        now = mono_time_ns();
        if (tick_owner_cpu == this_cpu_id()) tickless_tick_count_update(now);
    }
}

void tickless_lowres_handler(clock_event_unit* dev) {
    tick_idle_state* ts = this_cpu_ptr(&tick_idle_states);
    dev->next_event = clock_event_never;
    s64 now = mono_time_ns();
    int cpu = this_cpu_id();
    if (tick_owner_cpu == -1) tick_owner_cpu = cpu;
    if (tick_owner_cpu == cpu) tickless_tick_count_update(now);
    if (register_frame* f = this_cpu(irq_register_frame)) {
        if (ts->tick_stopped) {
            soft_lockup_touch();
            ts->idle_ticks_stamp++;
        }
        tick_local_update((f->cs & 3) == 3 ? 1 : 0);
        profiler_tick_sample(1);
    }
    tickless_lowres_reprogram(ts, now);
}

void tick_emulation_setup() {
    tick_idle_state* ts = this_cpu_ptr(&tick_idle_states);
    precise_timer* t = &ts->emulation_timer;
    precise_timer_init(t, clock_id_monotonic, precise_mode_abs);
    t->routine = tick_emulation_callback;
    t->expiry_ns = t->soft_expiry_ns = tick_last_update_init();
    // An expiry that passes before the start can leave the timer unqueued; it is then forwarded
    // and started again.
    for (;;) {
        precise_timer_forward(t, mono_time_ns(), tick_period);
        precise_timer_start_with_slack(t, t->soft_expiry_ns, u32(t->expiry_ns - t->soft_expiry_ns),
                                       precise_mode_abs | precise_mode_pinned);
        if (precise_timer_queued(t)) break;
    }
    ts->tickless_mode = tickless_highres;
}

void tick_idle_state_restart(int cpu) {
    // The dead CPU stopped in its idle loop, perhaps with its tick stopped: nothing of that
    // may carry over, or the idle exit restarts a tick timer the mode switch then sets up anew
    // while it is queued.
    tick_idle_state* ts = &per_cpu(tick_idle_states, cpu);
    if (ts->emulation_timer.base) precise_timer_cancel(&ts->emulation_timer);
    // The timer must be off its queue before this wipes its links.
    memset(ts, 0, sizeof(*ts));
    precise_timer_init(&ts->emulation_timer, clock_id_monotonic, precise_mode_abs);
    // With the bit set, the returning CPU chooses its tick mode again without waiting for another
    // change notice.
    ts->check_clocks = 1;
}

void tick_emulation_cancel(int cpu) {
    tick_idle_state* ts = &per_cpu(tick_idle_states, cpu);
    if (ts->emulation_timer.base) precise_timer_cancel(&ts->emulation_timer);
    // An inactive mode lets tick_oneshot_change_check pick a mode again.
    ts->tickless_mode = tickless_inactive;
}

}  // namespace kern
