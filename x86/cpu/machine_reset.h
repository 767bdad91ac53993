#pragma once
// Resetting, halting and switching off a PC: the machine operations behind the reboot paths.
#include "base/types.h"

namespace kern {

struct register_frame;

// How a restart resets the machine; each method falls back to another when the machine
// still runs after it. The codes are also the values of the "restart=" boot option.
constexpr u8 restart_by_firmware_table = 0x61;  // 'a': the description table's reset register
constexpr u8 restart_by_real_mode = 0x62;       // 'b': back to real mode and the firmware's reset entry
constexpr u8 restart_by_firmware_interface = 0x65;  // 'e': a firmware interface this PC lacks
constexpr u8 restart_by_keyboard = 0x6b;        // 'k': pulse the reset line through the keyboard controller
constexpr u8 restart_by_port_cf9 = 0x70;        // 'p': the reset-control register, unconditionally
constexpr u8 restart_by_port_cf9_safe = 0x71;   // 'q': the same once it is known to be safe
constexpr u8 restart_by_triple_fault = 0x74;    // 't': an exception with no descriptor table to take it

extern u8 restart_type;
extern s32 restart_cpu;  // the CPU to restart on; -1: the boot CPU
extern u8 port_cf9_safe;
extern u16 restart_warm_word;

// What the restart loop remembers between attempts: the method it started with and whether
// the keyboard's failure already led back to the firmware-table reset once.
struct restart_loop_state {
    u8 first;
    u8 attempt;
};

// One attempt with the current method; returns when the machine still runs, with
// restart_type set to the method to try next.
void restart_attempt(restart_loop_state& state);

// "restart=<code>" on the boot line: 0, or -22 (restart_type kept) for an unknown code.
int restart_option_parse(const char* line, size_t max);

// The CPU the restart runs on: restart_cpu when it is a valid online CPU, else 0; this CPU
// when that one is offline.
int restart_cpu_choose();
// Binds the running task to the restart CPU, stops the other CPUs and the interrupt
// controllers before the machine goes (the native shut-down operation).
void restart_prepare_cpus();
// The orderly restart: the shut-down operation (unless restart_force), then the emergency one
// with emergency_restart_flag clear.
void machine_restart_native(const char* text);
[[noreturn]] void machine_emergency_restart_native();
void real_mode_restart(u32 type);
void vmx_off_this_cpu();
void restart_fixups_run();

// The NMI shoot-down: every other CPU runs the callback from NMI context and stays stopped.
// Returns with interrupts disabled.
using crash_stop_fn = void (*)(int cpu, register_frame* frame);
extern s32 crash_owner_cpu;                  // APIC id of the CPU that shot the others down
extern crash_stop_fn crash_stop_nmi_callback;
extern s32 shootdown_waiting;                // CPUs that have not reached the callback yet
void nmi_shoot_down_others(crash_stop_fn callback);
int crash_stop_nmi_handler(u32 type, register_frame* frame);
// How a CPU that ran the callback stops for good (tests replace it: a host thread returns).
extern void (*crash_stop_park)();
extern u8 crash_stop_handler_registered;  // registered once, kept for good
// How the handler is registered (tests make it fail).
extern int (*crash_stop_register)(u32 type, int (*handler)(u32, register_frame*), u32 flags, const char* name);

// The reset register of the firmware's fixed description table, when it has a usable one.
struct firmware_reset_register {
    u8 space;     // 1: I/O port, 2: PCI configuration of bus 0
    u8 value;
    u64 address;
    u8 valid;
};
extern firmware_reset_register firmware_reset;
// Copies physical memory (the firmware's tables) into a buffer: 0 or a negative error.
using phys_read_fn = int (*)(void* dst, u64 phys, size_t len);
// Walks root pointer, root table and fixed description table: 0 with *out filled, -19 when
// the tables are absent or name no usable register, -22 for a damaged table.
int firmware_reset_find(phys_read_fn read, firmware_reset_register* out);
// Walks root pointer and root table to the fixed description table and copies it (checksum
// and length checked, at most cap bytes): its length, -19 when absent, -22 when damaged.
int firmware_fixed_table_find(phys_read_fn read, u8* fixed, u32 cap);
// Writes the reset value; returns when the machine still runs (or there is no register).
void firmware_reset_run();

// The power-off control of the chipset's power-management function, when the machine has
// one the kernel knows: 0 with the control port set, or -19.
int power_off_probe();
extern u16 power_off_control_port;
void power_off_by_sleep_state();

}  // namespace kern
