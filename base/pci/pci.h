#pragma once
// PCI: configuration space through the ports (mechanism one), the devices of bus 0 found at
// start-up, and lookups by ids and by slot. Only bus 0 exists on the machines this runs on;
// bridges are not followed.
#include "base/device.h"
#include "base/lib/list.h"
#include "base/types.h"

namespace kern {

// Configuration space: bus, device/function (device << 3 | function), register offset (up to
// 0xfff; past 0xff only where the bridge decodes extended registers through the ports). Reads
// of an absent function give all ones; offsets are aligned down to the access width.
u8 pci_config_read8(u32 bus, u32 devfn, u32 reg);
u16 pci_config_read16(u32 bus, u32 devfn, u32 reg);
u32 pci_config_read32(u32 bus, u32 devfn, u32 reg);
void pci_config_write8(u32 bus, u32 devfn, u32 reg, u8 value);
void pci_config_write16(u32 bus, u32 devfn, u32 reg, u16 value);
void pci_config_write32(u32 bus, u32 devfn, u32 reg, u32 value);

constexpr u32 pci_devfn(u32 device, u32 function) { return device << 3 | function; }
constexpr u32 pci_any_id = 0xffffffff;

// A driver's table of the devices it serves, ended by an entry with vendor 0. class_mask
// selects the bits of the 24-bit class code that must equal class_code (0: any class).
struct pci_device_id {
    u32 vendor, device;  // pci_any_id matches any
    u32 class_code, class_mask;
};

struct pci_device_record {
    list_node link;      // on the list of found devices, in slot order
    u16 vendor, device;
    u32 class_code;      // base class, sub-class, programming interface
    u8 revision;
    u8 header_type;      // without the multi-function bit
    u8 bus, devfn;
    u16 subsystem_vendor, subsystem_device;
    u8 irq_line, irq_pin;
    const pci_device_id* driver_ids;  // the table of the driver bound to it, or null
    device_record dev;
};

// The scan of bus 0 (start-up; again only after pci_devices_forget). The number found, or -12
// with what was found before the failure kept.
int pci_bus_scan();
void pci_devices_forget();

// The entry of `ids` the device matches, or null.
const pci_device_id* pci_id_match(const pci_device_id* ids, const pci_device_record* dev);
// The next device after `previous` (null: the first) matching vendor and device (-1: any).
pci_device_record* pci_device_iterate(u32 vendor, u32 device, pci_device_record* previous);
// The next device after `previous` that the table matches.
pci_device_record* pci_device_next_matching(const pci_device_id* ids, pci_device_record* previous);
// The device at a slot (domain 0 only), or null.
pci_device_record* pci_device_by_bus_slot(u32 domain, u32 bus, u32 devfn);

}  // namespace kern
