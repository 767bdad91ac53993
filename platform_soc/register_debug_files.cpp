// The register debug files, and the accesses the image's commands make. A read of the command
// file performs accesses that may write, so both files are the administrator's with raw I/O
// (capability 17), and the debug root stays closed to others.
#include "base/hw.h"
#include "base/msr_access.h"
#include "base/pci/pci.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "platform_soc/platform_glue.h"
#include "platform_soc/register_debug.h"
#include "platform_soc/soc_services.h"
#include "pseudofs/debug_fs.h"
#include "sched/core/run_queue.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/text_iterator.h"
#include "x86/cpu/boot_params.h"
#include "x86/paging/io_map.h"

namespace kern {

namespace {

volatile void* hw_memory_map(u64 address, u32 size) { return static_cast<volatile void*>(io_map_uncached(address, size)); }
void hw_memory_unmap(volatile void* view, u32) { io_unmap(const_cast<const void*>(view)); }

u32 hw_port_read(u16 port, u32 width) {
    return width == 1 ? port_in8(port) : width == 2 ? port_in16(port) : port_in32(port);
}
void hw_port_write(u16 port, u32 width, u32 value) {
    if (width == 1) port_out8(port, u8(value));
    else if (width == 2) port_out16(port, u16(value));
    else port_out32(port, value);
}

int hw_pci_read(u32 bus, u32 devfn, u32 offset, u32 width, u32* value) {
    *value = width == 1 ? pci_config_read8(bus, devfn, offset)
             : width == 2 ? pci_config_read16(bus, devfn, offset)
                          : pci_config_read32(bus, devfn, offset);
    return 0;
}
int hw_pci_write(u32 bus, u32 devfn, u32 offset, u32 width, u32 value) {
    if (width == 1) pci_config_write8(bus, devfn, offset, u8(value));
    else if (width == 2) pci_config_write16(bus, devfn, offset, u16(value));
    else pci_config_write32(bus, devfn, offset, value);
    return 0;
}

int hw_i2c_read(u32 bus, u32, u32, u8*) { return i2c_adapter_get(int(bus)) ? -eopnotsupp : -enodev; }
int hw_i2c_write(u32 bus, u32, u32, u8) { return i2c_adapter_get(int(bus)) ? -eopnotsupp : -enodev; }

int hw_msr_read(int cpu, u32 reg, u64* value) {
    u32 lo, hi;
    int rc = msr_read_safe_on_cpu(cpu, reg, &lo, &hi);
    *value = u64(hi) << 32 | lo;
    return rc;
}
int hw_msr_write(int cpu, u32 reg, u64 value) { return msr_write_safe_on_cpu(cpu, reg, u32(value), u32(value >> 32)); }
u32 hw_cpus_online() { return __atomic_load_n(&cpu_online_word, __ATOMIC_ACQUIRE); }

int command_show(text_iterator* it, void*) {
    register_command_perform(it);
    return 0;
}
int last_show(text_iterator* it, void*) {
    register_last_line_show(it);
    return 0;
}

int command_open(inode_record*, open_file* file) {
    if (!capability_check(capability_sys_rawio)) return -eperm;
    return text_single_open(file, command_show, nullptr);
}
int last_open(inode_record*, open_file* file) {
    if (!capability_check(capability_sys_rawio)) return -eperm;
    return text_single_open(file, last_show, nullptr);
}

long command_write(open_file*, const char* user_buffer, u32 count, s64*) {
    char text[register_line_size];
    u32 take = count < sizeof text ? count : u32(sizeof text);
    if (copy_from_user_space(text, user_buffer, take)) return -efault;
    // Longer than the line: parsed for its refusal (the reply says the limit).
    return register_command_parse(text, count < sizeof text ? count : u32(sizeof text));
}

const file_ops command_ops = {.seek = text_seek,
                              .read = text_read,
                              .write = command_write,
                              .open = command_open,
                              .release = text_single_release};
const file_ops last_ops = {.seek = text_seek, .read = text_read, .open = last_open, .release = text_single_release};

}  // namespace

const register_access_ops register_access_hardware = {
    .memory_map = hw_memory_map,
    .memory_unmap = hw_memory_unmap,
    .window_device = [](u64 address) { return soc_pci_device_by_mmio(address, nullptr); },
    .port_read = hw_port_read,
    .port_write = hw_port_write,
    .pci_read = hw_pci_read,
    .pci_write = hw_pci_write,
    .message_bus_read = soc_message_bus_read,
    .message_bus_write = soc_message_bus_write,
    .controller_read = soc_controller_word_read,
    .controller_write = soc_controller_word_write,
    .i2c_read = hw_i2c_read,
    .i2c_write = hw_i2c_write,
    .msr_read = hw_msr_read,
    .msr_write = hw_msr_write,
    .cpus_online = hw_cpus_online,
};

int register_debug_files_add() {
    direntry* dir = debug_fs_dir_create("soc_registers", nullptr);
    if (is_err(dir)) return int(ptr_err(dir));
    direntry* f = debug_fs_file_create("command", 0600, dir, nullptr, &command_ops);
    if (is_err(f)) return int(ptr_err(f));
    f = debug_fs_file_create("last_command", 0400, dir, nullptr, &last_ops);
    return is_err(f) ? int(ptr_err(f)) : 0;
}

void register_debug_publish() {
#if KERN_IMAGE
    static u32 published;
    if (!boot_command_line_has("soc.registers") || __atomic_exchange_n(&published, 1u, __ATOMIC_ACQ_REL)) return;
    register_debug_files_add();
#endif
}

}  // namespace kern
