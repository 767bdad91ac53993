// QEMU's standard VGA card: its option ROM was found at 0xc0000 by the start-up scan, names
// the card's PCI ids, is listed among the memory regions, and new device memory windows stay
// clear of the firmware's reserved ranges.
#include "base/image_test.h"
#include "base/pci/pci.h"
#include "core/kernel/range_tree.h"
#include "x86/cpu/firmware_queries.h"

namespace kern {
namespace {

KERN_IMAGE_TEST(vga_rom_is_found_for_its_pci_device) {
    pci_device_record* vga = pci_device_iterate(0x1234, 0x1111, nullptr);
    image_expect(vga != nullptr);
    if (!vga) return;
    range_record* rom = adapter_rom_find(vga);
    image_expect(rom != nullptr);
    if (!rom) return;
    image_expect_eq(rom->start, 0xc0000ull);
    image_expect(adapter_rom_size(vga) >= 0x8000 && adapter_rom_size(vga) <= 0x20000);
    image_expect(rom->parent != nullptr);  // listed in the memory tree
    // The IDE function has no ROM of its own.
    pci_device_record* ide = pci_device_iterate(0x8086, 0x7010, nullptr);
    image_expect(ide && adapter_rom_find(ide) == nullptr);
    // The firmware's map was kept: the first page is RAM, the BIOS area above 0xf0000 is not.
    image_expect_eq(firmware_map_range_any(0, 0x1000, 1), 1);
    image_expect_eq(firmware_map_range_any(0xf0000, 0x100000, 1), 0);
    range_record w{};
    w.start = 0;
    w.end = 0xffffffff;
    w.flags = range_flag_memory;
    resource_range_avoid_firmware_map(&w);
    image_expect(w.start >= 0x100000 && w.end <= 0xffdfffff && w.start <= w.end);
    image_expect_eq(firmware_map_range_any(w.start, w.end + 1, 0), 0);
}

}  // namespace
}  // namespace kern
