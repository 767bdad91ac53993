#pragma once
// The one-shot side of the tick layer: what time keeping, the clock sources and the precise
// timers ask of it.
#include "base/percpu.h"
#include "base/types.h"
#include "irq_time/timers/precise_timer.h"

namespace kern {

struct clock_event_unit;

struct tick_idle_state {
    precise_timer emulation_timer;
    u32 check_clocks;       // bit 0: a clock source or a one-shot device changed
    u32 tickless_mode;      // 0 inactive, 1 low-resolution tickless, 2 high-resolution
    s64 idle_tick;          // the emulation timer's expiry when the tick stopped
    u32 in_idle;
    u32 tick_stopped;
    u32 idle_ticks_stamp;
    u32 idle_calls;
    u32 idle_sleeps;
    u32 idle_active;
    s64 idle_entry_time;
    s64 idle_wake_time;
    s64 idle_exit_time;
    s64 idle_time;
    s64 iowait_time;
    s64 sleep_length;
    u32 last_ticks;
    u32 next_ticks;
    s64 idle_expiry;
    u32 had_tick_ownership;
};
constexpr u32 tickless_inactive = 0;
constexpr u32 tickless_lowres = 1;
constexpr u32 tickless_highres = 2;

extern KERN_PERCPU(tick_idle_state, tick_idle_states);
extern s64 last_tick_update;

// 1 when this CPU's tick runs in one-shot mode.
int tick_oneshot_mode_active();
// At resume: this CPU's device in one-shot mode again, programmed for the next tick.
int tick_oneshot_resume();
// A clock source or one-shot device changed: every CPU (or this one) looks again at its mode.
void tick_clock_change_note();
void tick_oneshot_notify();
// 1 when this CPU may switch to high resolution (see the tickless-only argument).
int tick_oneshot_change_check(int tickless_only);
int tick_oneshot_switch(void (*handler)(clock_event_unit*));
int tick_highres_switch();
int tick_device_program(s64 expiry, int force);
void tick_emulation_setup();
void tick_emulation_cancel(int cpu);
// On a CPU coming back after a take-down: its idle-tick state starts afresh.
void tick_idle_state_restart(int cpu);
int tick_emulation_callback(precise_timer* t);
// The tick device's handler in low-resolution tickless mode: the tick, then the device
// programmed one tick ahead (the emulation timer only holds that time).
void tickless_lowres_handler(clock_event_unit* dev);
// Programs the next tick in low-resolution tickless mode: the emulation timer's expiry moved
// past now by whole ticks until the device takes it (the tick count caught up meanwhile).
void tickless_lowres_reprogram(tick_idle_state* ts, s64 now);
void tickless_tick_count_update(s64 now);

// Tickless idle: the idle loop around its halt, and interrupt entry and exit while idle.
extern u32 tickless_enabled;
void tickless_idle_enter();
void tickless_idle_exit();
void tickless_irq_enter(int cpu);
void tickless_irq_exit();
// Idle totals in microseconds for the CPU statistics (-1 with tickless idle off).
s64 idle_time_of_cpu_us(int cpu, u64* last_update);
s64 iowait_time_of_cpu_us(int cpu, u64* last_update);
s64 tick_sleep_length();
tick_idle_state* tick_idle_state_of(int cpu);

}  // namespace kern
