// PCI configuration access and the devices of bus 0.
#include "base/pci/pci.h"

#include "base/hw.h"
#include "base/init_calls.h"
#include "base/spinlock.h"
#include "base/lib/node_source.h"
#include "base/lib/string.h"

namespace kern {

namespace {

// Mechanism one: the address port selects bus, device, function and dword register; the
// data port's bytes are that dword's. Registers past 0xff put their upper four bits in bits
// 24-27, which AMD northbridges decode as extended configuration space.
constexpr u16 pci_address_port = 0xcf8, pci_data_port = 0xcfc;
spinlock pci_config_lock = SPINLOCK_INIT("pci_config");
list_node pci_devices = KERN_LIST_HEAD_INIT(pci_devices);

void select(u32 bus, u32 devfn, u32 reg) {
    port_out32(pci_address_port,
               0x80000000u | (reg & 0xf00) << 16 | (bus & 0xff) << 16 | (devfn & 0xff) << 8 | (reg & 0xfc));
}

}  // namespace

// The interrupt state is given back as found: the sleep and restart paths reach these with
// interrupts off and must not have them turned on.
u32 pci_config_read32(u32 bus, u32 devfn, u32 reg) {
    spinlock_irqsave_guard g(pci_config_lock);
    select(bus, devfn, reg);
    return port_in32(pci_data_port);
}
u16 pci_config_read16(u32 bus, u32 devfn, u32 reg) {
    return u16(pci_config_read32(bus, devfn, reg) >> ((reg & 2) * 8));
}
u8 pci_config_read8(u32 bus, u32 devfn, u32 reg) {
    return u8(pci_config_read32(bus, devfn, reg) >> ((reg & 3) * 8));
}

// Narrow writes go through the data port's own bytes: a read-modify-write of the dword would
// write back status bits that clear when written with ones.
void pci_config_write32(u32 bus, u32 devfn, u32 reg, u32 value) {
    spinlock_irqsave_guard g(pci_config_lock);
    select(bus, devfn, reg);
    port_out32(pci_data_port, value);
}
void pci_config_write16(u32 bus, u32 devfn, u32 reg, u16 value) {
    spinlock_irqsave_guard g(pci_config_lock);
    select(bus, devfn, reg);
    port_out16(u16(pci_data_port + (reg & 2)), value);
}
void pci_config_write8(u32 bus, u32 devfn, u32 reg, u8 value) {
    spinlock_irqsave_guard g(pci_config_lock);
    select(bus, devfn, reg);
    port_out8(u16(pci_data_port + (reg & 3)), value);
}

int pci_bus_scan() {
    if (!list_empty(&pci_devices)) return 0;
    int found = 0;
    for (u32 device = 0; device < 32; device++) {
        for (u32 function = 0; function < 8; function++) {
            u32 devfn = pci_devfn(device, function);
            u32 ids = pci_config_read32(0, devfn, 0);
            u16 vendor = u16(ids);
            if (vendor == 0xffff || vendor == 0) {
                if (function == 0) break;  // no device in this slot
                continue;
            }
            u32 header = pci_config_read32(0, devfn, 0xc) >> 16 & 0xff;
            auto* d = static_cast<pci_device_record*>(lib_node_alloc(sizeof(pci_device_record), alloc_kernel | alloc_zero));
            if (!d) return -enomem;
            memset(d, 0, sizeof *d);
            d->vendor = vendor;
            d->device = u16(ids >> 16);
            u32 class_rev = pci_config_read32(0, devfn, 8);
            d->class_code = class_rev >> 8;
            d->revision = u8(class_rev);
            d->header_type = u8(header & 0x7f);
            d->bus = 0;
            d->devfn = u8(devfn);
            if (d->header_type == 0) {
                u32 sub = pci_config_read32(0, devfn, 0x2c);
                d->subsystem_vendor = u16(sub);
                d->subsystem_device = u16(sub >> 16);
            }
            u32 irq = pci_config_read32(0, devfn, 0x3c);
            d->irq_line = u8(irq);
            d->irq_pin = u8(irq >> 8);
            device_record_init(&d->dev, "pci");
            list_add_tail(&d->link, &pci_devices);
            found++;
            // Functions 1-7 exist only on a multi-function device.
            if (function == 0 && !(header & 0x80)) break;
        }
    }
    return found;
}

void pci_devices_forget() {
    while (!list_empty(&pci_devices)) {
        pci_device_record* d = list_first_entry(&pci_devices, pci_device_record, link);
        list_del(&d->link);
        lib_node_free(d);
    }
}

const pci_device_id* pci_id_match(const pci_device_id* ids, const pci_device_record* dev) {
    for (const pci_device_id* id = ids; id && id->vendor; id++) {
        if (id->vendor != pci_any_id && id->vendor != dev->vendor) continue;
        if (id->device != pci_any_id && id->device != dev->device) continue;
        if ((dev->class_code ^ id->class_code) & id->class_mask) continue;
        return id;
    }
    return nullptr;
}

namespace {

template <typename F>
pci_device_record* next_where(pci_device_record* previous, F match) {
    list_node* n = previous ? previous->link.next : pci_devices.next;
    for (; n != &pci_devices; n = n->next) {
        pci_device_record* d = list_entry(n, pci_device_record, link);
        if (match(d)) return d;
    }
    return nullptr;
}

}  // namespace

pci_device_record* pci_device_iterate(u32 vendor, u32 device, pci_device_record* previous) {
    return next_where(previous, [&](pci_device_record* d) {
        return (vendor == pci_any_id || vendor == d->vendor) && (device == pci_any_id || device == d->device);
    });
}

pci_device_record* pci_device_next_matching(const pci_device_id* ids, pci_device_record* previous) {
    return next_where(previous, [&](pci_device_record* d) { return pci_id_match(ids, d) != nullptr; });
}

pci_device_record* pci_device_by_bus_slot(u32 domain, u32 bus, u32 devfn) {
    if (domain) return nullptr;
    return next_where(nullptr, [&](pci_device_record* d) { return d->bus == bus && d->devfn == devfn; });
}

namespace {
int pci_bus_scan_at_start() { return pci_bus_scan() < 0 ? -enomem : 0; }
}  // namespace
KERN_INIT_CALL(pci_bus_scan_at_start);

}  // namespace kern
