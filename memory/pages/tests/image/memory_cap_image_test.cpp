// A boot with 5 GB of RAM and a slab debug option: the map reaches past 4 GB, the frames that
// get records go on past the linear window and past 4 GB, and caches named with the option's prefix (only
// those) carry its debug flags. Other boots check only that no debug flags were set unasked.
#include "base/image_test.h"
#include "base/linear_map.h"
#include "memory/pages/memory_bringup.h"
#include "memory/objects/slab.h"
#include "memory/objects/slab_debug.h"

namespace kern {
namespace {

KERN_IMAGE_TEST(memory_ram_past_4g_gets_records_and_debug_flags_follow_the_option) {
    if (!image_booted_with("test.variant=ram5g")) {
        image_expect_eq(slab_debug_boot_flags, 0u);
        return;
    }
    image_expect(memory_totals.usable_bytes > (4ull << 30));
    image_expect(memory_totals.frame_limit > linear_map_pfn_limit);
    image_expect(memory_totals.frame_limit > 0x100000u);
    image_expect_eq(slab_debug_boot_flags, slab_red_zone | slab_poison);
    slab_cache_record* named = slab_cache_create("capped-case", 100, 0, 0, nullptr);
    slab_cache_record* other = slab_cache_create("uncapped-case", 100, 0, 0, nullptr);
    image_expect(named && other);
    image_expect_eq(named->flags & (slab_red_zone | slab_poison), slab_red_zone | slab_poison);
    image_expect_eq(other->flags & (slab_red_zone | slab_poison), 0u);
    void* p = slab_cache_alloc_plain(named, alloc_kernel);
    image_expect(p != nullptr);
    cache_object_free(named, p);
    slab_cache_destroy(named);
    slab_cache_destroy(other);
}

}  // namespace
}  // namespace kern
