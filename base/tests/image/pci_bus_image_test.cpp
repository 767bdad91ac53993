// QEMU's PC board as the start-up scan found it: the host bridge, the multi-function south
// bridge with its IDE and power-management functions, and the standard VGA card, each with its
// class; slot and id lookups agree.
#include "base/image_test.h"
#include "base/pci/pci.h"

namespace kern {
namespace {

KERN_IMAGE_TEST(pci_bus_scan_finds_the_board_devices) {
    struct want {
        u32 devfn;
        u16 vendor, device;
        u32 class_code;
    } wants[] = {
        {pci_devfn(0, 0), 0x8086, 0x1237, 0x060000},
        {pci_devfn(1, 0), 0x8086, 0x7000, 0x060100},
        {pci_devfn(1, 1), 0x8086, 0x7010, 0x010180},
        {pci_devfn(1, 3), 0x8086, 0x7113, 0x068000},
        {pci_devfn(2, 0), 0x1234, 0x1111, 0x030000},
    };
    for (const want& w : wants) {
        pci_device_record* d = pci_device_by_bus_slot(0, 0, w.devfn);
        image_expect(d != nullptr);
        if (!d) continue;
        image_expect_eq(u32(d->vendor), u32(w.vendor));
        image_expect_eq(u32(d->device), u32(w.device));
        image_expect_eq(d->class_code & 0xffff00, w.class_code & 0xffff00);
        image_expect(pci_device_iterate(w.vendor, w.device, nullptr) == d);
    }
    // Nothing answers in an empty slot, and no function past 0 of a single-function card.
    image_expect(pci_device_by_bus_slot(0, 0, pci_devfn(2, 1)) == nullptr);
    image_expect(pci_device_by_bus_slot(0, 0, pci_devfn(31, 0)) == nullptr);
    image_expect_eq(pci_config_read32(0, pci_devfn(31, 0), 0), 0xffffffffu);
}

}  // namespace
}  // namespace kern
