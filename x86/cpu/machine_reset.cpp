// The machine operations of the reboot paths on a PC: restart through the keyboard
// controller, the reset-control register 0xcf9 or a triple fault, halt by parking the CPU, and
// power-off through the chipset's power-management function.
#include "x86/cpu/machine_reset.h"

#include "base/delay.h"
#include "base/hw.h"
#include "base/init_calls.h"
#include "base/linear_map.h"
#include "base/log.h"
#include "base/pci/pci.h"
#include "base/spinlock.h"
#include "core/kernel/reboot.h"
#include "x86/interrupts/apic.h"
#include "x86/cpu/cpu_ops.h"
#include "x86/interrupts/ioapic.h"

namespace kern {

u8 restart_type = restart_by_keyboard;
u8 port_cf9_safe;
u16 restart_warm_word;
u16 power_off_control_port;

namespace {

constexpr u16 kbc_status = 0x64, kbc_command = 0x64;
constexpr u8 kbc_input_full = 0x2, kbc_pulse_reset = 0xfe;
constexpr u16 reset_control = 0xcf9;
constexpr u8 reset_hard = 0x2, reset_now = 0x4;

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

void machine_restart_native(const char*) {
    log_printf(KERN_NOTICE "machine restart\n");
    if (!restart_force) restart_prepare_cpus();
    machine_emergency_restart_native();
}

[[noreturn]] void machine_halt_native() {
    restart_prepare_cpus();
    cpu_stop_self();
}

void machine_power_off_native() {
    if (!power_off_handler) return;
    if (!restart_force) restart_prepare_cpus();
    power_off_handler();
    // The other CPUs are gone: a machine that stayed on is left halted, not half running.
    log_printf(KERN_EMERG "Power-off failed: system halted\n");
    cpu_stop_self();
}

const machine_ops_table native_machine_ops = {
    .restart = machine_restart_native,
    .halt = machine_halt_native,
    .power_off = machine_power_off_native,
    .emergency_restart = machine_emergency_restart_native,
};

int power_off_setup() {
    if (power_off_probe() == 0) power_off_handler = power_off_by_sleep_state;
    return 0;
}
KERN_INIT_CALL(power_off_setup);

}  // namespace

const machine_ops_table* machine_ops = &native_machine_ops;

void restart_prepare_cpus() {
    cpu_ops->stop_others(1);
    apic_shutdown();
    ioapic_disable_for_shutdown();
}

void restart_attempt() {
    switch (restart_type) {
    case restart_by_keyboard:
        for (int i = 0; i < 10; i++) {
            kbc_wait_input_empty();
            delay_us(50);
            port_out8(kbc_command, kbc_pulse_reset);
            delay_us(50);
        }
        restart_type = restart_by_triple_fault;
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
    case restart_by_port_cf9:
        port_cf9_safe = 1;
        [[fallthrough]];
    case restart_by_port_cf9_safe:
        if (port_cf9_safe) {
            u8 v = port_in8(reset_control) & u8(~(reset_hard | reset_now));
            port_out8(reset_control, v | reset_hard);
            delay_us(50);
            port_out8(reset_control, v | reset_hard | reset_now);
            delay_us(50);
        }
        restart_type = restart_by_keyboard;
        return;
    default:
        // A method this machine does not have still ends in a reset.
        restart_type = restart_by_keyboard;
        return;
    }
}

[[noreturn]] void machine_emergency_restart_native() {
    irq_disable();
    *static_cast<volatile u16*>(phys_to_virt(0x472)) = restart_warm_word;
    for (;;) restart_attempt();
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
