#pragma once
// Restart, halt and power-off: the reboot call, the paths it selects, the chain that tells
// drivers before the machine goes, and the keyboard's reboot key.
#include "base/types.h"

namespace kern {

struct notify_block;
struct process_id_record;

// Events of the reboot chain.
constexpr unsigned long reboot_event_restart = 1;
constexpr unsigned long reboot_event_halt = 2;
constexpr unsigned long reboot_event_power_off = 3;

// The system states the paths record.
constexpr u32 system_state_halting = 2;
constexpr u32 system_state_powering_off = 3;
constexpr u32 system_state_restarting = 4;

// The reboot call's guard words and commands.
constexpr u32 reboot_guard_first = 0xfee1dead;
// The first second guard is the one existing programs pass; the other three are this system's.
constexpr u32 reboot_guard_second[4] = {672274793, 0x6b65726e, 0x20261228, 0x5ec0dd01};
constexpr u32 reboot_command_restart = 0x01234567;
constexpr u32 reboot_command_key_restarts = 0x89abcdef;
constexpr u32 reboot_command_key_signals = 0x00000000;
constexpr u32 reboot_command_halt = 0xcdef0123;
constexpr u32 reboot_command_power_off = 0x4321fedc;
constexpr u32 reboot_command_restart_text = 0xa1b2c3d4;
constexpr u32 reboot_command_new_kernel = 0x45584543;
constexpr u32 reboot_text_max = 255;

struct register_frame;

// The machine's own operations (x86/cpu/machine_reset.cpp fills them; tests replace them).
// The paths reach them through the system_*_arch wrappers.
struct machine_ops_table {
    void (*restart)(const char* text);
    void (*halt)();
    void (*power_off)();
    void (*shutdown)();                          // stops the other CPUs and the controllers
    void (*crash_shutdown)(register_frame* frame);  // other CPUs stopped, each saving its notes
    void (*emergency_restart)();
};
extern const machine_ops_table* machine_ops;

// Set by system_emergency_restart_arch, cleared by the orderly restart: the emergency
// operation then also takes the other CPUs out of hardware-virtualisation operation.
extern u8 emergency_restart_flag;
void system_restart_arch(const char* text);
void system_halt_arch();
void system_power_off_arch();
void system_shutdown_arch();
void system_crash_shutdown_arch(register_frame* frame);
void system_emergency_restart_arch();

// The platform's power-off routine (null: the platform cannot power off) and a routine run
// before the other CPUs are stopped on power-off.
extern void (*power_off_handler)();
extern void (*power_off_prepare_handler)();

// Non-zero: the keyboard's reboot key restarts at once; else it signals the target.
extern u32 keyboard_restart_switch;
extern process_id_record* keyboard_signal_target;

// How the caller leaves after a halt or power-off that came back (tests replace it).
extern void (*reboot_caller_exit)(u32 status);

int reboot_notifier_add(notify_block* block);
int reboot_notifier_remove(notify_block* block);

void system_restart_prepare(const char* text);
void system_restart(const char* text);
void system_halt();
void system_power_off();
void system_restart_emergency();

// guard1, guard2, command, argument: 0 or -1 / -22 / -14; halt and power-off do not return.
long reboot_call(u32 guard1, u32 guard2, u32 command, const void* argument);
int power_off_orderly(bool force);
void restart_system_call();
void keyboard_reboot_signal();

}  // namespace kern
