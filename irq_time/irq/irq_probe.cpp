// Auto-probe for drivers of old buses that cannot tell which line their device raises: every
// line without handlers is started and marked waiting; the flow handlers clear waiting when an
// interrupt arrives. Lines that fire on their own while the probe settles are dropped; the
// driver then makes its device interrupt, and the line that fired since is its line.
//
//   start:  set-type probe, start; 20 ms; mark waiting, start; 100 ms; drop the fired
//   driver: makes its device interrupt
//   finish: lines no longer waiting fired; every marked line is shut down
#include "base/hw.h"
#include "irq_time/irq/irq_action.h"
#include "irq_time/timers/short_sleep.h"
#include "sched/rcu/rcu.h"
#include "sched/work/async_call.h"

namespace kern {

sleeping_mutex irq_probe_mutex = SLEEPING_MUTEX_INIT(irq_probe_mutex);
void (*irq_probe_sleep)(u32 ms) = sleep_ms;

namespace {

constexpr u32 settle_early_ms = 20;
constexpr u32 settle_ms = 100;

// Calls f(descriptor, number) for every line, under its lock with interrupts off, walking
// down from the top or up from 0.
template <typename F>
void each_line_locked(bool downward, F f) {
    for (u32 k = 0; k < irq_number_count; k++) {
        u32 irq = downward ? irq_number_count - 1 - k : k;
        rcu_reader_enter();
        if (irq_descriptor* d = irq_descriptor_of(irq)) {
            u32 flags = spinlock_acquire_irqsave(&d->lock);
            f(d, irq);
            spinlock_release_irqrestore(&d->lock, flags);
        }
        rcu_reader_exit();
    }
}

// A line nobody requested and that allows probing.
bool probe_free(const irq_descriptor* d) { return !d->actions && !(d->status & irqs_no_probe); }

// Ends the probe of every marked line; calls fired(number) for each that saw an interrupt.
template <typename F>
void probe_end(F fired) {
    each_line_locked(false, [&](irq_descriptor* d, u32 irq) {
        if (!(d->internal_state & irqi_autodetect)) return;
        if (!(d->internal_state & irqi_waiting)) fired(irq);
        d->internal_state &= ~irqi_autodetect;
        irq_shutdown(d);
    });
    mutex_release(&irq_probe_mutex);
}

}  // namespace

u32 irq_probe_start() {
    async_calls_wait_all();  // drivers still starting up could request a line meanwhile
    mutex_acquire(&irq_probe_mutex);
    // Long-pending interrupts are let in first, so they do not pass for the device's.
    each_line_locked(true, [](irq_descriptor* d, u32) {
        if (!probe_free(d)) return;
        if (d->chip->set_type) d->chip->set_type(d, irq_type_probe);
        irq_startup(d, false);
    });
    irq_probe_sleep(settle_early_ms);
    each_line_locked(true, [](irq_descriptor* d, u32) {
        if (!probe_free(d)) return;
        d->internal_state |= irqi_autodetect | irqi_waiting;
        if (irq_startup(d, false)) d->internal_state |= irqi_pending;
    });
    irq_probe_sleep(settle_ms);
    u32 mask = 0;
    each_line_locked(false, [&mask](irq_descriptor* d, u32 irq) {
        if (!(d->internal_state & irqi_autodetect)) return;
        if (!(d->internal_state & irqi_waiting)) {
            // Fired on its own: not the device's line.
            d->internal_state &= ~irqi_autodetect;
            irq_shutdown(d);
        } else if (irq < 32) {
            mask |= 1u << irq;
        }
    });
    return mask;
}

int irq_probe_finish_number(u32) {
    int first = 0, fired = 0;
    probe_end([&](u32 irq) {
        if (!fired++) first = int(irq);
    });
    return fired > 1 ? -first : first;
}

u32 irq_probe_finish_mask(u32 mask) {
    u32 seen = 0;
    probe_end([&seen](u32 irq) {
        if (irq < 16) seen |= 1u << irq;
    });
    return seen & mask;
}

}  // namespace kern
