// The trees start-up filled: the boot map's RAM holds the kernel's sections, the drivers' ports
// and the APIC window are claimed, and a second claim of the serial port's registers fails.
#include "base/image_test.h"
#include "core/kernel/range_tree.h"
#include "x86/cpu/boot_params.h"
#include "x86/interrupts/apic.h"

extern "C" char kernel_text_start[];

namespace kern {
namespace {

KERN_IMAGE_TEST(range_tree_holds_ram_image_and_driver_claims) {
    u64 text = u64(uptr(kernel_text_start) - kernel_virtual_base);
    image_expect_eq(page_frame_is_ram(u32(text >> 12)), 1);
    image_expect_eq(page_frame_is_ram(0xfee00), 0);
    // Whatever holds the kernel text is the boot map's RAM record.
    range_record* ram = nullptr;
    {
        rwlock_read_guard g(range_tree_lock);
        for (range_record* r = memory_resource_root.child; r; r = r->sibling)
            if (r->start <= text && text <= r->end) ram = r;
        image_expect(ram != nullptr);
        if (ram) {
            image_expect_eq(ram->flags, range_flags_system_ram);
            image_expect(ram->child && ram->child->start == text);
        }
    }
    image_expect(busy_region_claim(&port_resource_root, 0x3f8, 8, "second serial", 0) == nullptr);
    image_expect(busy_region_claim(&port_resource_root, 0x3fd, 1, "line status", 0) == nullptr);
    image_expect_eq(busy_region_test_free(&port_resource_root, 0x3f8, 8), -16);
    image_expect_eq(busy_region_test_free(&port_resource_root, 0x40, 4), -16);
    image_expect_eq(busy_region_test_free(&port_resource_root, 0x1f0, 8), -16);
    // A free range is claimed and given back.
    image_expect_eq(busy_region_test_free(&port_resource_root, 0x2f8, 8), 0);
    if (apic_phys_base_mapped)
        image_expect_eq(busy_region_test_free(&memory_resource_root, apic_phys_base, 4096), -16);
}

}  // namespace
}  // namespace kern
