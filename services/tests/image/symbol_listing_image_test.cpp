// The symbol listing over the image's own table: a function's line carries its address, a
// text type letter and its name, whether the read reaches it in order or jumps to it.
#include "base/image_test.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "services/symbol_listing.h"
#include "services/symbol_table.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

char listing_text[16384];

// Lines from `from` until the buffer holds `lines` of them.
u32 listing_lines(u64 from, u32 lines, symbol_listing_iterator* iter) {
    text_iterator it{};
    it.buffer = listing_text;
    it.size = sizeof listing_text - 1;
    it.private_data = iter;
    u64 pos = from;
    u32 n = 0;
    for (void* r = symbol_listing_ops.start(&it, &pos); r && n < lines; r = symbol_listing_ops.next(&it, r, &pos), n++)
        symbol_listing_ops.show(&it, r);
    listing_text[it.count] = 0;
    return n;
}

}  // namespace

KERN_IMAGE_TEST(symbol_listing_names_a_function_in_order_and_after_a_jump) {
    uptr at = uptr(&symbol_listing_show);
    u32 index = symbol_position_of_address(at, nullptr, nullptr);
    char want[80];
    snprintf(want, sizeof want, "%08lx T symbol_listing_show\n", static_cast<unsigned long>(at));
    // A jump straight to it.
    symbol_listing_iterator jumped{};
    jumped.show_addresses = 1;
    jumped.name_offset = symbol_table_active->markers[0];
    image_expect_eq(listing_lines(index, 1, &jumped), 1u);
    image_expect(strcmp(listing_text, want) == 0);
    // In order from the nearest earlier marker's symbol: the same line among the others.
    symbol_listing_iterator walked{};
    walked.show_addresses = 1;
    walked.name_offset = symbol_table_active->markers[0];
    u32 from = index & ~255u;
    image_expect_eq(listing_lines(from, index - from + 1, &walked), index - from + 1);
    image_expect(strstr(listing_text, want) != nullptr);
    // An opener that may not see kernel addresses reads zeros in their place.
    symbol_listing_iterator hidden{};
    hidden.name_offset = symbol_table_active->markers[0];
    image_expect_eq(listing_lines(index, 1, &hidden), 1u);
    image_expect(strcmp(listing_text, "00000000 T symbol_listing_show\n") == 0);
}

}  // namespace kern
