// Scatter lists: stepping to the end and over chain links, and the page reference's marker bits.
#include <gtest/gtest.h>

#include "base/lib/scatter_list.h"

namespace kern {
namespace {

TEST(scatter_list, stepping_ends_and_chains_and_marker_bits) {
    scatter_list_entry a[3], b[2];
    scatter_list_init(a, 3);
    scatter_list_init(b, 2);
    // The last entry of a becomes the link, leaving a[0] and a[1] for data, so the walk runs a[0],
    // a[1], b[0], b[1].
    scatter_list_chain(a, 3, b);
    EXPECT_EQ(scatter_list_next(&a[0]), &a[1]);
    EXPECT_EQ(scatter_list_next(&a[1]), &b[0]) << "the link entry is stepped over";
    EXPECT_EQ(scatter_list_next(&b[0]), &b[1]);
    EXPECT_EQ(scatter_list_next(&b[1]), nullptr);
    // Only the addresses matter. Alignment to 4 leaves the two low bits clear for the markers,
    // while pages + 1 and pages + 2 each set one of them and must be refused.
    alignas(4) static u8 pages[8];
    auto* page = reinterpret_cast<page_record*>(pages);
    scatter_list_set_page(&b[1], page, 100, 7);
    EXPECT_EQ(scatter_list_page(&b[1]), page);
    EXPECT_TRUE(scatter_list_is_end(&b[1])) << "storing a page keeps the end marker";
    EXPECT_DEATH(scatter_list_set_page(&b[0], reinterpret_cast<page_record*>(pages + 1), 1, 0), "");
    EXPECT_DEATH(scatter_list_set_page(&b[0], reinterpret_cast<page_record*>(pages + 2), 1, 0), "");
}

}  // namespace
}  // namespace kern
