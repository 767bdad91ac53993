// Device mappings on QEMU's board: the legacy window comes from the direct map with no
// reservation, ordinary RAM is refused, the VGA card's frame buffer maps write-combining (or as
// the reservation already there says) and unmapping frees exactly its reservation; the card's
// ROM maps through the same path, and the memory device's frame policy.
#include "base/image_test.h"
#include "base/linear_map.h"
#include "base/pci/pci.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "x86/cpu/firmware_queries.h"
#include "x86/paging/io_map.h"
#include "x86/paging/memtype.h"

namespace kern {
namespace {

bool reserved(u64 start, u64 end) {
    spinlock_irq_guard g(memtype_tree_lock);
    return memtype_tree_lowest_overlap(start, end) != nullptr;
}

KERN_IMAGE_TEST(device_mappings_reserve_their_type_and_free_it) {
    // The legacy window: the direct map's address, nothing reserved, and unmapping is a no-op.
    void* text = io_map_uncached(0xb8000, 0x1000);
    image_expect(text == phys_to_virt(0xb8000));
    image_expect(!reserved(0xb8000, 0xb9000));
    io_unmap(text);
    // An ordinary page of RAM is never a device.
    void* page = pages_get_free_address(alloc_kernel, 0);
    image_expect(page != nullptr);
    if (page) {
        image_expect(io_map_uncached(virt_to_phys(page), 4096) == nullptr);
        pages_free_by_address(page, 0);
    }
    // The VGA card's frame buffer (its first window), write-combining.
    pci_device_record* vga = pci_device_iterate(0x1234, 0x1111, nullptr);
    image_expect(vga != nullptr);
    if (!vga) return;
    u64 fb = pci_config_read32(vga->bus, vga->devfn, 0x10) & ~u64(0xf);
    image_expect(fb >= 0x100000);
    auto* p = static_cast<volatile u32*>(io_map_write_combining(fb + 0x10, 0x3000));
    image_expect(p != nullptr);
    if (!p) return;
    image_expect_eq(uptr(p) & 0xfff, uptr(0x10));
    p[0] = 0x12345678;
    p[1000] = 0x9abcdef0;
    image_expect_eq(u32(p[0]), 0x12345678u);
    image_expect_eq(u32(p[1000]), 0x9abcdef0u);
    image_expect(reserved(fb, fb + 0x4000));
    image_expect_eq(memtype_lookup(fb), pat_active ? memtype_write_combining : memtype_uncached_minus);
    io_unmap(const_cast<u32*>(p));
    image_expect(!reserved(fb, fb + 0x4000));
    // Already reserved uncached-minus: a write-combining request gets that type.
    u32 got = 0;
    image_expect_eq(memtype_reserve(fb, fb + 0x2000, memtype_uncached_minus, &got), 0);
    void* q = io_map_write_combining(fb, 0x2000);
    image_expect(q != nullptr);
    if (q) {
        image_expect_eq(memtype_lookup(fb), memtype_uncached_minus);
        io_unmap(q);
    }
    memtype_free(fb, fb + 0x2000);
    image_expect(!reserved(fb, fb + 0x2000));
    // The ROM through the same path: the legacy window again.
    auto* rom = static_cast<const volatile u8*>(adapter_rom_map(vga));
    image_expect(rom != nullptr);
    if (rom) {
        image_expect_eq(u32(rom[0]), 0x55u);
        image_expect_eq(u32(rom[1]), 0xaau);
        adapter_rom_unmap(const_cast<u8*>(rom));
    }
    // Requests past the physical width or wrapping are refused.
    image_expect(io_map_uncached(0xfffffffffffff000ull, 0x2000) == nullptr);
    image_expect(io_map_uncached(fb, 0) == nullptr);
}

KERN_IMAGE_TEST(memory_device_frame_policy) {
    image_expect_eq(memdev_frame_allowed(0), 1);
    image_expect_eq(memdev_frame_allowed(256), 1);
    void* page = pages_get_free_address(alloc_kernel, 0);
    image_expect(page != nullptr);
    if (page) {
        image_expect_eq(memdev_frame_allowed(virt_to_phys(page) >> 12), 0);
        pages_free_by_address(page, 0);
    }
    pci_device_record* vga = pci_device_iterate(0x1234, 0x1111, nullptr);
    if (vga) image_expect_eq(memdev_frame_allowed((pci_config_read32(vga->bus, vga->devfn, 0x10) & ~0xfu) >> 12), 1);
}

}  // namespace
}  // namespace kern
