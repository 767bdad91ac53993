// The address tests read the image's own bounds from the link map.
#include "base/image_test.h"
#include "core/kernel/extable_search.h"

namespace kern {
namespace {

int probe_data = 1;

KERN_IMAGE_TEST(kernel_text_bounds_from_link_map) {
    image_expect(address_in_core_code(uptr(&address_in_core_code)));
    image_expect(address_in_core_code(0xc1200000));  // the image entry is the first code byte
    image_expect(!address_in_core_code(uptr(&probe_data)));
    image_expect(!address_in_core_code(0x1000));
}

}  // namespace
}  // namespace kern
