// With the scanner enabled at boot (the IO-APIC-less boot enables it), the free pages below
// 640 KB were taken out of use, and a word written there is found, reported and cleared.
#include "base/image_test.h"
#include "base/linear_map.h"
#include "x86/cpu/lowmem_scan.h"

namespace kern {
namespace {

KERN_IMAGE_TEST(lowmem_scan_finds_a_word_written_below_640k) {
    if (!lowmem_scan_enabled) return;  // only the boot that asks for the scanner
    image_expect(lowmem_scan_area_count > 0);
    if (!lowmem_scan_area_count) return;
    for (u32 i = 0; i < lowmem_scan_area_count; i++) {
        image_expect(lowmem_scan_areas[i].start >= 0x10000);
        image_expect(lowmem_scan_areas[i].start + lowmem_scan_areas[i].size <= 0xa0000);
    }
    const lowmem_scan_area& a = lowmem_scan_areas[0];
    auto* w = static_cast<volatile u32*>(phys_to_virt(uptr(a.start + a.size - 4)));
    *w = 0x5ca7f00d;
    image_expect_eq(lowmem_scan_run(), 1u);
    image_expect_eq(u32(*w), 0u);
    image_expect_eq(lowmem_scan_run(), 0u);
}

}  // namespace
}  // namespace kern
