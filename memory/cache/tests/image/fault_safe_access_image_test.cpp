// Fault-safe kernel access on the machine: an address with no mapping gives -14 through the
// copy's fix-up rather than a fatal fault, and mapped kernel data is copied both ways.
#include "base/image_test.h"
#include "memory/cache/fault_safe_access.h"
#include "memory/objects/kvirt_area.h"

namespace kern {

namespace {

u32 fault_safe_word = 0x5a5a1234;

}  // namespace

KERN_IMAGE_TEST(fault_safe_kernel_access_turns_a_fault_into_minus_14) {
    u32 got = 0;
    image_expect_eq(fault_safe_kernel_read(&got, &fault_safe_word, 4), 0);
    image_expect_eq(got, 0x5a5a1234u);
    u32 put = 0x600dcafe;
    image_expect_eq(fault_safe_kernel_write(&fault_safe_word, &put, 4), 0);
    image_expect_eq(fault_safe_word, 0x600dcafeu);
    // A virtual area's guard page has no mapping: a copy running into it ends in the fix-up.
    char* area = static_cast<char*>(kvirt_alloc(4096));
    image_expect(area != nullptr);
    if (!area) return;
    image_expect_eq(fault_safe_kernel_read(&got, area + 4094, 4), -14);
    image_expect_eq(fault_safe_kernel_write(area + 4096 + 16, &put, 4), -14);
    image_expect_eq(fault_safe_kernel_read(&got, area + 4092, 4), 0);
    kvirt_free(area);
}

}  // namespace kern
