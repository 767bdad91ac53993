// Module memory in the running image: the area is the kernel virtual-area range, an
// allocation from it lies inside it and runs as code, a request larger than the area is
// refused; and the build's module key is in the module keyring from start-up.
#include "base/crypto/build_key.h"
#include "base/image_test.h"
#include "base/lib/string.h"
#include "memory/objects/kvirt_range.h"
#include "services/module_signature.h"
#include "x86/cpu/module_arch.h"

namespace kern {
namespace {

KERN_IMAGE_TEST(module_memory_is_in_the_area_and_executable) {
    image_expect(module_area_start() == kvirt_range_start());
    image_expect(module_area_end() == kvirt_range_end());
    auto* code = static_cast<u8*>(module_memory_alloc(3 * 4096 + 100));
    image_expect(code != nullptr);
    if (!code) return;
    image_expect(uptr(code) >= module_area_start() && uptr(code) + 4 * 4096 <= module_area_end());
    // mov $42, %eax; ret, in the last page.
    u8* last = code + 3 * 4096;
    const u8 body[] = {0xb8, 42, 0, 0, 0, 0xc3};
    memcpy(last, body, sizeof body);
    auto fn = reinterpret_cast<u32 (*)()>(last);
    image_expect_eq(fn(), 42u);
    module_memory_free(code);
    image_expect(module_memory_alloc(u32(module_area_end() - module_area_start()) + 1) == nullptr);
}

KERN_IMAGE_TEST(module_keyring_holds_the_build_key) {
    key_record* k = keyring_search(&module_keyring, &asymmetric_key_type, build_key_description, true);
    image_expect(!is_err(k));
    if (is_err(k)) return;
    image_expect_eq(k->public_key.modulus_length, 256u);
    key_put(k);
}

}  // namespace
}  // namespace kern
