#pragma once
// PIT channel 0 as a clock-event unit: periodic at the tick rate (rate generator) or one-shot
// (interrupt on terminal count), serving every CPU through interrupt line 0. Its rating is
// below the local APIC timer's, so the tick layer takes it as the broadcast device that ticks
// CPUs whose own timer stops in deep idle.
#include "base/types.h"
#include "irq_time/time/clock_event.h"

namespace kern {

constexpr u16 pit_channel0_port = 0x40;
constexpr u16 pit_command_port = 0x43;
constexpr u8 pit_cmd_ch0_rate = 0x34;      // channel 0, low then high byte, mode 2, binary
constexpr u8 pit_cmd_ch0_oneshot = 0x30;   // channel 0, low then high byte, mode 0, binary
constexpr u32 pit_event_rating = 50;
constexpr u32 pit_min_delta_ticks = 0xf;
constexpr u32 pit_max_delta_ticks = 0xffff;

extern clock_event_unit pit_event_unit;

int pit_event_set_next(u32 ticks, clock_event_unit* unit);
void pit_event_set_mode(u32 mode, clock_event_unit* unit);
// Line 0's handler: the unit's event handler while the channel runs for the tick layer.
int pit_event_interrupt(u32 irq, void* cookie);

// Start-up, after the boot CPU's own timer: line 0 requested, the unit registered (the tick
// layer takes it as broadcast device). 0 or a negative error (the unit is then not registered).
int pit_clock_event_register();

// Lends channel 0 and line 0 to a caller that programs them itself: -16 while the tick layer
// runs the channel (periodic or one-shot mode) or CPUs rely on broadcast, else 0 with the line
// released. Until the return the unit only records what the tick layer asks; the return
// re-requests the line and puts the channel into the recorded state.
int pit_channel0_borrow();
int pit_channel0_return();

// The unit and the line back to their state before registration (tests).
void pit_clock_event_reset();

}  // namespace kern
