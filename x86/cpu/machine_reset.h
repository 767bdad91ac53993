#pragma once
// Resetting, halting and switching off a PC: the machine operations behind the reboot paths.
#include "base/types.h"

namespace kern {

// How a restart resets the machine; each method falls back to another when the machine
// still runs after it.
constexpr u8 restart_by_keyboard = 0x6b;      // pulse the reset line through the keyboard controller
constexpr u8 restart_by_triple_fault = 0x74;  // an exception with no descriptor table to take it
constexpr u8 restart_by_port_cf9 = 0x70;      // the reset-control register, unconditionally
constexpr u8 restart_by_port_cf9_safe = 0x71; // the same once it is known to be safe

extern u8 restart_type;
extern u8 port_cf9_safe;
extern u16 restart_warm_word;

// One attempt with the current method; returns when the machine still runs, with
// restart_type set to the method to try next.
void restart_attempt();

// Stops the other CPUs and the interrupt controllers before the machine goes.
void restart_prepare_cpus();
[[noreturn]] void machine_emergency_restart_native();

// The power-off control of the chipset's power-management function, when the machine has
// one the kernel knows: 0 with the control port set, or -19.
int power_off_probe();
extern u16 power_off_control_port;
void power_off_by_sleep_state();

}  // namespace kern
