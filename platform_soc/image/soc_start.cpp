// Start-up of the SoC platform: the firmware tables are looked for in the BIOS area of low
// memory. A PC has none, so nothing of the SoC code registers and soc_chip_kind stays 0.
#include "base/init_calls.h"
#include "base/linear_map.h"
#include "base/log.h"
#include "core/kernel/reboot.h"
#include "platform_soc/board_builders.h"
#include "platform_soc/platform_glue.h"
#include "platform_soc/sfi_tables.h"
#include "x86/cpu/boot_params.h"
#include "x86/cpu/cpu_descriptor.h"

namespace kern {

namespace {

constexpr u64 firmware_area = 0xe0000;
constexpr u32 firmware_area_size = 0x20000;

// Only what the linear map covers is read (the firmware area always is).
const u8* linear_map_view(u64 address, u32 size) {
    u64 end = address + size;
    if (end < address || end > u64(linear_map_pfn_limit) << 12) return nullptr;
    return static_cast<const u8*>(phys_to_virt(uptr(address)));
}
void linear_map_unview(const u8*, u32) {}

const sfi_memory_ops linear_memory = {linear_map_view, linear_map_unview};

// The restart through the controller, the PC's methods behind it when the controller stays
// busy or is absent.
const machine_ops_table* pc_machine_ops;
machine_ops_table soc_machine_ops;

void soc_machine_restart(const char* text) {
    if (soc_restart_when_idle() < 0) pc_machine_ops->restart(text);
}

int soc_platform_start() {
    soc_command_line = command_line_copy;
    if (boot_cpu_info.family != 6 || !soc_chip_kind_of_model(boot_cpu_info.model)) return 0;
    int rc = sfi_tables_walk(&linear_memory, firmware_area, firmware_area_size, 0, soc_device_builders, soc_device_builder_count,
                             boot_cpu_info.model);
    if (rc < 0 || !soc_chip_kind) return 0;
    log_printf(KERN_INFO "sfi: SoC kind %u, %u device entries\n", soc_chip_kind, sfi_boot_value_get());
    platform_ident_cmdline_patch(command_line_copy, command_line_copy_size);
    soc_host_bridge_lookup();
    soc_ipc_device_register();
    pc_machine_ops = machine_ops;
    soc_machine_ops = *machine_ops;
    soc_machine_ops.restart = soc_machine_restart;
    machine_ops = &soc_machine_ops;
    soc_devices_register_arrays();
    board_variant_device_register();
    return platform_ident_files_add();
}

}  // namespace

KERN_INIT_CALL(soc_platform_start);

}  // namespace kern
