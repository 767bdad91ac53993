#pragma once
// The small SoC services the rest of the SoC code shares: the host bridge and the SoC
// revision, the message bus behind the host bridge, board values taken at boot, the restart
// through the system controller, the controller's client devices, PCI interrupt routing, the
// PCI device of a register address, and built-in replacements for missing firmware tables.
#include "base/spinlock.h"
#include "base/types.h"

namespace kern {

struct pci_device_record;
struct sfi_table_header;
struct board_device_record;

extern pci_device_record* soc_host_bridge;
extern spinlock msgbus_lock;

int soc_host_bridge_lookup();
u8 soc_revision_get();

// Message bus: host bridge registers 0xd0 control, 0xd4 data, 0xd8 extended address.
constexpr u32 msgbus_control = 0xd0, msgbus_data = 0xd4, msgbus_extended = 0xd8;
constexpr u32 msgbus_op_read = 0x10, msgbus_op_write = 0x11;
constexpr u32 msgbus_control_word(u32 op, u32 port, u32 reg) {
    return op << 24 | (port & 0xff) << 16 | (reg & 0xff) << 8 | 0xf0;
}
u32 msgbus_read(u32 port, u32 reg);
void msgbus_write(u32 port, u32 reg, u32 value);
u32 msgbus_read_raw(u32 control);
void msgbus_write_raw(u32 control, u32 value);
// The register debug interface's access: -19 on a machine without a SoC.
int soc_message_bus_read(u32 port, u32 reg, u32* value);
int soc_message_bus_write(u32 port, u32 reg, u32 value);
// The controller's 32-bit registers through its register messages.
int soc_controller_word_read(u32 address, u32* value);
int soc_controller_word_write(u32 address, u32 value);
constexpr u32 soc_controller_cmd_register_read = 0xd0, soc_controller_cmd_register_write = 0xd1;

// Board values 1-7, set by the boot options; 2, 4, 5, 6 and 7 are copied on every read.
extern u32 board_values[8];
extern u32 board_value_copies[8];
u32 board_value_get(u32 n);
constexpr u32 board_strap_line = 118;
int board_strap_read();
int board_pmic_strap_read();

// Restart through the system controller (0xf1, or 0xf3 with the boot flag).
extern u8 soc_restart_flag;
int soc_restart_boot_flag_set(const char* option);
// 0 when the command went out, -110 when the controller stayed busy (the caller's other
// methods then follow).
int soc_restart_when_idle();
int soc_restart();
// The restart through the power unit.
void soc_pmu_restart_hook();

// The PCI device whose register window holds the address, and the window's name; null when
// none does (or the SoC kind has no table).
pci_device_record* soc_pci_device_by_mmio(u64 address, const char** name);
int soc_pci_irq_route(pci_device_record* dev);
// Where a device's 16-bit entry lies in the routing table.
constexpr u32 soc_pci_irq_route_offset(u32 devfn) { return 0x20 + 2 * ((devfn >> 3) & 0x1f); }

int soc_ipc_client_add(const char* name, u32 id);
int soc_ipc_device_register();
u32 soc_ipc_client_count();

// The firmware table of a signature through the standard parser, else a built-in replacement:
// the handler's result, or -22.
using sfi_table_handler = int (*)(const sfi_table_header* table);
int sfi_table_override(const char* signature, sfi_table_handler handler);
// The boot command line the overrides read their markers from (start-up sets it).
extern const char* soc_command_line;
// The standard parser: the handler over the walk's table of that signature, or -2.
int sfi_table_parse(const char* signature, sfi_table_handler handler);

board_device_record* soc_board_device_single();
void soc_board_device_single_remove();
void* soc_static_record_get(u32 which);
int soc_boot_option_ignore(const char* option);

// Test support.
void platform_glue_reset();

}  // namespace kern
