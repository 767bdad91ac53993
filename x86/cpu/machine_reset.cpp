// The machine operations of the reboot paths on a PC: restart through the keyboard
// controller, the reset-control register 0xcf9, the firmware table's reset register, the
// firmware's own reset entry or a triple fault; halt by parking the CPU; power-off through the
// chipset's power-management function.
#include "x86/cpu/machine_reset.h"

#include "base/delay.h"
#include "base/hw.h"
#include "base/init_calls.h"
#include "base/lib/bitmap.h"
#include "base/lib/boot_option.h"
#include "base/linear_map.h"
#include "base/log.h"
#include "base/pci/pci.h"
#include "core/kernel/reboot.h"
#include "core/process/task_record.h"
#include "sched/balance/affinity.h"
#include "sched/core/run_queue.h"
#include "x86/cpu/boot_params.h"
#include "x86/cpu/cpu_ops.h"
#include "x86/cpu/early_console.h"
#include "x86/cpu/replacement_kernel.h"
#include "x86/interrupts/apic.h"
#include "x86/interrupts/ioapic.h"

namespace kern {

u8 restart_type = restart_by_keyboard;
s32 restart_cpu = -1;
u8 emergency_restart_flag;
u8 port_cf9_safe;
u16 restart_warm_word;
u16 power_off_control_port;

namespace {

constexpr u16 kbc_status = 0x64, kbc_command = 0x64;
constexpr u8 kbc_input_full = 0x2, kbc_pulse_reset = 0xfe;
constexpr u16 reset_control = 0xcf9;
constexpr u8 reset_hard = 0x2, reset_now = 0x4;
constexpr u32 cr4_vmxe = 1u << 13;

void kbc_wait_input_empty() {
    for (u32 i = 0; i < 0x10000 && (port_in8(kbc_status) & kbc_input_full); i++) delay_us(2);
}

// The power-management function of the PIIX4 south bridge (device 1, function 3): its I/O
// base at 0x40 (bit 0 always set), the space enabled by bit 0 of 0x80; the sleep control is
// the second word of the space, where sleep type 0 is soft-off.
constexpr u32 piix4_pm_id = 0x71138086;
constexpr u32 piix4_pm_device = 1, piix4_pm_function = 3;
constexpr u32 piix4_pm_base_reg = 0x40, piix4_pm_misc_reg = 0x80;
constexpr u16 sleep_enable = 0x2000, sleep_type_soft_off = 0 << 10;

[[noreturn]] void machine_halt_native() {
    machine_ops->shutdown();
    cpu_stop_self();
}

void machine_power_off_native() {
    if (!power_off_handler) return;
    if (!restart_force) machine_ops->shutdown();
    power_off_handler();
    // The other CPUs are gone: a machine that stayed on is left halted, not half running.
    log_printf(KERN_EMERG "Power-off failed: system halted\n");
    cpu_stop_self();
}

const machine_ops_table native_machine_ops = {
    .restart = machine_restart_native,
    .halt = machine_halt_native,
    .power_off = machine_power_off_native,
    .shutdown = restart_prepare_cpus,
    .crash_shutdown = crash_shutdown_native,
    .emergency_restart = machine_emergency_restart_native,
};

bool vmx_enabled_here() {
    return (cpuid(1).ecx & (1u << 5)) && (cr4_read() & cr4_vmxe);
}

void vmx_off_callback(int, register_frame*) { vmx_off_this_cpu(); }

void kbc_restart() {
    for (int i = 0; i < 10; i++) {
        kbc_wait_input_empty();
        delay_us(50);
        port_out8(kbc_command, kbc_pulse_reset);
        delay_us(50);
    }
}

void port_cf9_restart() {
    u8 v = port_in8(reset_control) & u8(~(reset_hard | reset_now));
    port_out8(reset_control, v | reset_hard);
    delay_us(50);
    port_out8(reset_control, v | reset_hard | reset_now);
    delay_us(50);
}

int power_off_setup() {
    if (power_off_probe() == 0) power_off_handler = power_off_by_sleep_state;
    return 0;
}
KERN_INIT_CALL(power_off_setup);

#if KERN_IMAGE
int restart_option_setup() {
    restart_option_parse(command_line_copy, command_line_copy_size);
    return 0;
}
KERN_INIT_CALL(restart_option_setup);
#endif

}  // namespace

const machine_ops_table* machine_ops = &native_machine_ops;

void machine_restart_native(const char*) {
    log_printf(KERN_NOTICE "machine restart\n");
    if (!restart_force) machine_ops->shutdown();
    emergency_restart_flag = 0;
    machine_ops->emergency_restart();
}

void system_restart_arch(const char* text) { machine_ops->restart(text); }
void system_halt_arch() { machine_ops->halt(); }
void system_power_off_arch() { machine_ops->power_off(); }
void system_shutdown_arch() { machine_ops->shutdown(); }
void system_crash_shutdown_arch(register_frame* frame) {
    if (machine_ops->crash_shutdown) machine_ops->crash_shutdown(frame);
}
void system_emergency_restart_arch() {
    emergency_restart_flag = 1;
    machine_ops->emergency_restart();
}

int restart_option_parse(const char* line, size_t max) {
    u32 len = 0;
    const char* v = boot_option_value(line, max, "restart", &len);
    if (!v) return 0;
    static constexpr u8 known[] = {restart_by_firmware_table, restart_by_real_mode, restart_by_firmware_interface,
                                   restart_by_keyboard,       restart_by_port_cf9,  restart_by_port_cf9_safe,
                                   restart_by_triple_fault};
    if (len == 1)
        for (u8 code : known)
            if (u8(v[0]) == code) {
                restart_type = code;
                return 0;
            }
    log_printf(KERN_INFO "restart: unknown method '%.*s', keeping '%c'\n", int(len < 16 ? len : 16), v,
               restart_type);
    return -einval;
}

int restart_cpu_choose() {
    int cpu = 0;
    if (restart_cpu != -1 && restart_cpu >= 0 && restart_cpu < max_cpus && cpu_is_online(restart_cpu))
        cpu = restart_cpu;
    if (!cpu_is_online(cpu)) cpu = this_cpu_id();
    return cpu;
}

void restart_prepare_cpus() {
    // The machine goes down from one chosen CPU: the task moves there before the rest stop.
    cpu_mask only{1u << restart_cpu_choose()};
    task_allowed_cpus_set(current_task(), &only);
    cpu_ops->stop_others(1);
    apic_shutdown();
    ioapic_disable_for_shutdown();
}

void vmx_off_this_cpu() {
    if (!vmx_enabled_here()) return;
#if KERN_IMAGE
    asm volatile("vmxoff" : : : "cc", "memory");
#endif
    cr4_write(cr4_read() & ~cr4_vmxe);
}

void restart_attempt(restart_loop_state& state) {
#if KERN_IMAGE
    // Straight to the serial port: the other CPUs may have stopped holding the log's locks.
    char line[] = "restart: trying method '?'\n";
    line[sizeof line - 4] = char(restart_type);
    early_serial_output(&early_serial_console, line, sizeof line - 1);
#endif
    switch (restart_type) {
    case restart_by_keyboard:
        restart_fixups_run();
        kbc_restart();
        // A firmware-table reset that fell through to here gets one more try before the
        // last resort.
        if (!state.attempt && state.first == restart_by_firmware_table) {
            state.attempt = 1;
            restart_type = restart_by_firmware_table;
        } else {
            restart_type = restart_by_triple_fault;
        }
        return;
    case restart_by_triple_fault: {
        descriptor_pointer none = {0, 0};
        idt_load(none);
#if KERN_IMAGE
        asm volatile("int3");
#endif
        restart_type = restart_by_keyboard;
        return;
    }
    case restart_by_firmware_table:
        firmware_reset_run();
        restart_type = restart_by_keyboard;
        return;
    case restart_by_real_mode:
        real_mode_restart(0);
        restart_type = restart_by_keyboard;
        return;
    case restart_by_port_cf9:
        port_cf9_safe = 1;
        port_cf9_restart();
        restart_type = restart_by_keyboard;
        return;
    case restart_by_port_cf9_safe:
        if (port_cf9_safe) port_cf9_restart();
        restart_type = restart_by_keyboard;
        return;
    default:
        // A method this machine does not have (the firmware interface among them) still
        // ends in a reset.
        restart_type = restart_by_keyboard;
        return;
    }
}

[[noreturn]] void machine_emergency_restart_native() {
    if (emergency_restart_flag) {
        irq_disable();
        // A CPU left in virtualisation operation ignores the reset line: every CPU leaves it.
        if (vmx_enabled_here()) {
            vmx_off_this_cpu();
            nmi_shoot_down_others(vmx_off_callback);
        }
    }
    irq_disable();
    *static_cast<volatile u16*>(phys_to_virt(0x472)) = restart_warm_word;
    restart_loop_state state{restart_type, 0};
    for (;;) restart_attempt(state);
}

int power_off_probe() {
    if (pci_config_read32(0, pci_devfn(piix4_pm_device, piix4_pm_function), 0) != piix4_pm_id) return -19;
    if (!(pci_config_read32(0, pci_devfn(piix4_pm_device, piix4_pm_function), piix4_pm_misc_reg) & 1)) return -19;
    u32 base = pci_config_read32(0, pci_devfn(piix4_pm_device, piix4_pm_function), piix4_pm_base_reg) & 0xffc0;
    if (!base) return -19;
    power_off_control_port = u16(base + 4);
    return 0;
}

void power_off_by_sleep_state() {
    port_out16(power_off_control_port, sleep_type_soft_off | sleep_enable);
    // The chipset takes a moment to cut the power.
    delay_us(100000);
}

}  // namespace kern
