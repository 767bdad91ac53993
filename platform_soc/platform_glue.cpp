// The platform glue of the SoC: host bridge, message bus, board values and straps, restart,
// PCI windows and interrupt routing, the controller's clients, table overrides.
#include "base/delay.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/pci/pci.h"
#include "core/kernel/init_runner.h"
#include "memory/objects/sized_alloc.h"
#include "platform_soc/platform_glue.h"
#include "platform_soc/soc_pmu.h"
#include "platform_soc/sfi_tables.h"
#include "platform_soc/soc_controller.h"
#include "platform_soc/soc_services.h"
#include "x86/interrupts/ioapic.h"
#include "x86/paging/io_map.h"

namespace kern {

// Gives the SoC code its shared hardware services over three routes: host bridge configuration
// registers for the message bus, controller commands for restart and register access, and a mapped
// table for interrupt routing. soc_host_bridge_lookup must run before soc_revision_get can report
// a real revision, whereas the message bus addresses the bridge directly and needs only its lock.
// Boot options and strap reads leave their results in the board values and the restart flag, which
// later calls consult. platform_glue_reset clears this state and takes the devices down again.
pci_device_record* soc_host_bridge;
spinlock msgbus_lock = SPINLOCK_INIT("message bus");
// Indexed directly by value number, so element 0 is not handed out. Bit 11 of copy 2 belongs to
// board_strap_read, and other writers must preserve it.
u32 board_values[8];
u32 board_value_copies[8];
u8 soc_restart_flag;

namespace {

constexpr u32 restart_command = 0xf1, restart_command_flagged = 0xf3;
// A controller that never reports idle: the restart is given up after a second.
constexpr u32 restart_idle_polls = 100000;

// The flag is looked at when the command is sent, so setting it at any time before that takes
// effect.
u32 restart_code() { return soc_restart_flag ? restart_command_flagged : restart_command; }

// The PCI register windows of each SoC kind (placeholders in the tables' shape: the boards'
// real windows are not ours to know; unused entries have size 0 and never match).
struct pci_window {
    u32 base, size;
    u8 bus, device, function;
    char name[25];
};
// 8 bytes of window, 3 of PCI position and 25 of name make 36, with no padding.
static_assert(sizeof(pci_window) == 36);
const pci_window windows_kind2[36] = {
    {0xff128000, 0x400, 0, 2, 0, "graphics"}, {0xffa28000, 0x1000, 0, 5, 1, "uart"},
    {0xff12b000, 0x400, 0, 0x0c, 0, "gpio"},
};
const pci_window windows_kind3[38] = {
    {0xff128000, 0x400, 0, 2, 0, "graphics"}, {0xffa28000, 0x1000, 0, 5, 1, "uart"},
};
const pci_window windows_kind4[38] = {
    {0xff010000, 0x1000, 0, 4, 1, "uart"}, {0xff008000, 0x1000, 0, 0x0c, 0, "gpio"},
};

struct ipc_client {
    char name[20];
    u32 id;
};
constexpr u32 ipc_client_max = 16;
ipc_client ipc_clients[ipc_client_max];
u32 ipc_client_count_;

// The controller's own static device (placeholder data in the record's shape).
u32 controller_static_data;
board_device_record controller_device = {.name = "soc-controller", .instance = -1};
// Null while no device exists; soc_board_device_single creates it on first use.
board_device_record* single_device;

}  // namespace

int soc_host_bridge_lookup() {
    soc_host_bridge = pci_device_by_bus_slot(0, 0, 0);
    if (!soc_host_bridge) {
        log_printf(KERN_INFO "soc: no host bridge at 00:00.0\n");
        return -enodev;
    }
    return 0;
}

// Without a host bridge the answer is 0, which a caller cannot tell from a real revision 0.
u8 soc_revision_get() { return soc_host_bridge ? soc_host_bridge->revision : 0; }

// The control word holds just the low 8 bits of the register number; the rest goes to the extended
// register first. Port 4, register 0x123 writes 0x100 there and then control word 0x100423f0. The
// lock keeps another access from slipping between these steps and changing the address or data.
u32 msgbus_read(u32 port, u32 reg) {
    spinlock_irqsave_guard g(msgbus_lock);
    if (reg & ~0xffu) pci_config_write32(0, 0, msgbus_extended, reg & ~0xffu);
    pci_config_write32(0, 0, msgbus_control, msgbus_control_word(msgbus_op_read, port, reg));
    return pci_config_read32(0, 0, msgbus_data);
}

// The control write starts the transfer, so the data and the upper address bits must already be in
// place.
void msgbus_write(u32 port, u32 reg, u32 value) {
    spinlock_irqsave_guard g(msgbus_lock);
    pci_config_write32(0, 0, msgbus_data, value);
    if (reg & ~0xffu) pci_config_write32(0, 0, msgbus_extended, reg & ~0xffu);
    pci_config_write32(0, 0, msgbus_control, msgbus_control_word(msgbus_op_write, port, reg));
}

// The caller's control word is sent unchanged and the extended register is not written, so only
// the address bits in that word are supplied here.
u32 msgbus_read_raw(u32 control) {
    spinlock_irqsave_guard g(msgbus_lock);
    pci_config_write32(0, 0, msgbus_control, control);
    return pci_config_read32(0, 0, msgbus_data);
}

void msgbus_write_raw(u32 control, u32 value) {
    spinlock_irqsave_guard g(msgbus_lock);
    pci_config_write32(0, 0, msgbus_data, value);
    pci_config_write32(0, 0, msgbus_control, control);
}

// A PC's host bridge has other registers at these offsets: without a SoC there is no bus.
int soc_message_bus_read(u32 port, u32 reg, u32* value) {
    // On this path *value is left as it was.
    if (!soc_chip_kind) return -enodev;
    *value = msgbus_read(port, reg);
    return 0;
}
int soc_message_bus_write(u32 port, u32 reg, u32 value) {
    if (!soc_chip_kind) return -enodev;
    msgbus_write(port, reg, value);
    return 0;
}

int soc_controller_word_read(u32 address, u32* value) {
    return soc_controller_command(soc_controller_cmd_register_read, 0, &address, 1, value, 1);
}
int soc_controller_word_write(u32 address, u32 value) {
    // The register write message carries the address first, then the value.
    u32 in[2] = {address, value};
    return soc_controller_command(soc_controller_cmd_register_write, 0, in, 2, nullptr, 0);
}

// Numbers outside 1-7 read as 0. The caller gets the stored value, not the copy: with value 2 at
// 0x805 and the strap bit clear, it returns 0x805 while the copy becomes 0x005.
u32 board_value_get(u32 n) {
    if (n < 1 || n > 7) return 0;
    u32 v = board_values[n];
    if (n == 2 || n >= 4) {
        // Value 2's copy keeps the board strap in bit 11.
        board_value_copies[n] = n == 2 ? (v & ~(1u << 11)) | (board_value_copies[2] & (1u << 11)) : v;
    }
    return v;
}

// The line is claimed just for the reading and released afterwards. If the claim fails, the copy
// of value 2 keeps its old strap bit.
int board_strap_read() {
    int rc = gpio_claim(board_strap_line, "board strap");
    if (rc < 0) {
        log_printf(KERN_INFO "soc: board strap line %u: %d\n", board_strap_line, rc);
        return rc;
    }
    gpio_set_alt_function(board_strap_line, 0);
    delay_us(15);
    gpio_set_input(board_strap_line);
    // An error from gpio_read is negative and so counts as level 0.
    int level = gpio_read(board_strap_line) > 0 ? 1 : 0;
    gpio_release(board_strap_line);
    // Replaces bit 11 alone: level 1 sets 0x800 and the other bits of the copy stay.
    board_value_copies[2] = (board_value_copies[2] & ~(1u << 11)) | u32(level) << 11;
    log_printf(KERN_INFO "soc: board strap %d\n", level);
    return level;
}

// Register 0x72 is switched to 12 for the measurement, with 1 ms before the strap is read. Board
// value 3 changes only when the reading succeeds.
int board_pmic_strap_read() {
    u8 v = 0;
    int rc = soc_controller_register_write(0x72, 12);
    if (rc == 0) {
        delay_us(1000);
        rc = soc_controller_register_read(0x7a, &v);
        // Done even after a failed read. Its own result is not kept, so rc still describes the
        // read.
        soc_controller_register_write(0x72, 8);
    }
    if (rc < 0) return rc;
    board_values[3] = v & 1;
    log_printf(KERN_INFO "soc: power controller strap %u\n", board_values[3]);
    return int(board_values[3]);
}

void soc_pmu_restart_hook() { soc_pmu_restart(); }

int soc_restart_boot_flag_set(const char*) {
    soc_restart_flag = 1;
    return 0;
}

// A negative result makes soc_machine_restart fall back to the PC's method. An error from the busy
// query ends the wait at once; otherwise 100000 waits of 10 us add up to the one-second limit. The
// run state stays 4 on the failing paths too.
int soc_restart_when_idle() {
    system_run_state = 4;
    for (u32 i = 0;; i++) {
        int busy = soc_controller_busy();
        if (busy < 0) return busy;
        if (!busy) break;
        if (i == restart_idle_polls) {
            log_printf(KERN_WARNING "soc: controller busy, restart left to the other methods\n");
            return -etimedout;
        }
        delay_us(10);
    }
    return soc_controller_simple_command(restart_code(), 0);
}

// Unlike soc_restart_when_idle, this does not poll for an idle controller, and a failed
// preparation halts the system instead of returning.
int soc_restart() {
    int rc = soc_controller_restart_prepare();
    if (rc < 0) panic_halt("soc: restart preparation failed: %d", rc);
    log_printf(KERN_INFO "soc: restart through the controller\n");
    return soc_controller_simple_command(restart_code(), 0);
}

pci_device_record* soc_pci_device_by_mmio(u64 address, const char** name) {
    const pci_window* table = soc_chip_kind == 2 ? windows_kind2 : soc_chip_kind == 3 ? windows_kind3
                            : soc_chip_kind == 4 ? windows_kind4 : nullptr;
    // Must match the array sizes above, since the loop visits the unused entries too.
    u32 count = soc_chip_kind == 2 ? 36 : 38;
    if (!table) return nullptr;
    for (u32 i = 0; i < count; i++) {
        const pci_window& w = table[i];
        // The end is computed in 64 bits, so a window reaching the top of the 32-bit range does
        // not wrap to a small number.
        if (w.size && address >= w.base && address < u64(w.base) + w.size) {
            // The name is set as soon as a window matches, even if the device lookup then finds
            // nothing; without a match it is untouched. On kind 2, address 0xffa28180 falls in
            // "uart" and asks for devfn 5 << 3 | 1 = 41.
            if (name) *name = w.name;
            return pci_device_by_bus_slot(0, w.bus, u32(w.device) << 3 | (w.function & 7));
        }
    }
    return nullptr;
}

int soc_pci_irq_route(pci_device_record* dev) {
    if (!dev) return -einval;
    constexpr u64 routing = 0xfed08000;
    void* map = io_map_uncached(routing, 160);
    if (!map) {
        log_printf(KERN_ERR "soc: interrupt routing table at %#llx not mapped\n", (unsigned long long)routing);
        return -eio;
    }
    // The table has one entry per device, so a device's functions share it: devfn 41 is device 5,
    // at offset 0x2a. The highest offset, 0x5e, is well inside the 160 mapped bytes. The entry is
    // copied out before the mapping goes away.
    u16 entry = *reinterpret_cast<volatile u16*>(static_cast<u8*>(map) + soc_pci_irq_route_offset(dev->devfn));
    io_unmap(map);
    // The low four bits select one of interrupts 16-31; an entry ending in 3 gives 19.
    u32 irq = 16 + (entry & 0xf);
    dev->irq_line = u8(irq);
    // Offset 0x3c is the PCI interrupt line register, kept in step with the device record.
    pci_config_write8(dev->bus, dev->devfn, 0x3c, u8(irq));
    ioapic_pin_attributes attr = {-1, -1, 1, 1};  // level-triggered, active low
    ioapic_pin_route(dev, irq, &attr);
    return 0;
}

// Names longer than 19 characters are cut. Ids need not be unique: 0xa1 is used by both
// "power-button" and "button-irq".
int soc_ipc_client_add(const char* name, u32 id) {
    if (!name) return -einval;
    if (ipc_client_count_ == ipc_client_max) return -enospc;
    ipc_client& c = ipc_clients[ipc_client_count_++];
    strlcpy(c.name, name, sizeof c.name);
    c.id = id;
    return 0;
}

u32 soc_ipc_client_count() { return ipc_client_count_; }

int soc_ipc_device_register() {
    // Ours: the client names; the ids are the controller's.
    static const struct {
        const char* name;
        u32 id;
    } clients[14] = {
        {"battery", 0xa0},  {"power-button", 0xa1}, {"thermal", 0xa2}, {"rtc", 0xff},  {"audio", 0xec},
        {"gpio", 0x13},     {"adc", 0x12},          {"charger", 0xf8}, {"led", 0x14},  {"vibra", 0x15},
        {"fuel-gauge", 0xfa}, {"clock", 0x27},      {"usb", 0x23},     {"button-irq", 0xa1},
    };
    // The 14 clients leave two of the 16 places for later callers.
    for (auto& c : clients) soc_ipc_client_add(c.name, c.id);
    controller_device.platform_data = &controller_static_data;
    // A failed registration is only logged; the function still returns 0, with the client list
    // filled.
    if (int rc = board_device_register(&controller_device); rc < 0)
        log_printf(KERN_ERR "soc: controller device not registered: %d\n", rc);
    return 0;
}

board_device_record* soc_board_device_single() {
    if (!single_device) {
        single_device = board_device_create("soc-single", -1);
        if (single_device && board_device_add(single_device) < 0) {
            // Gives the created device back and clears the pointer, so the next call tries again
            // instead of returning a device that was never added.
            board_device_put(single_device);
            single_device = nullptr;
        }
    }
    return single_device;
}

// May be called with no device present. Clearing the pointer lets a later request create a new
// one.
void soc_board_device_single_remove() {
    if (single_device) board_device_remove(single_device);
    single_device = nullptr;
}

// The two words are static, so they start at zero and their addresses stay valid; an index above 1
// gives null.
void* soc_static_record_get(u32 which) {
    static u32 records[2];
    return which < 2 ? &records[which] : nullptr;
}

int soc_boot_option_ignore(const char*) { return 0; }

void platform_glue_reset() {
    soc_host_bridge = nullptr;
    soc_restart_flag = 0;
    for (u32& v : board_values) v = 0;
    for (u32& v : board_value_copies) v = 0;
    ipc_client_count_ = 0;
    // The controller device is unregistered only if it was added, so a reset also works when
    // soc_ipc_device_register never ran.
    if (controller_device.added) board_device_unregister(&controller_device);
    soc_board_device_single_remove();
}

}  // namespace kern
