/*
 * Feeds range_list_parse a table of texts with the result and mask each one must give, then sends
 * masks through range_list_format and back through the parser, so both functions are held to the
 * same notation.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/lib/range_list.h"
#include "base/types.h"

namespace {

using namespace kern;

TEST(range_list, parses_lists_and_refuses_bad_pieces) {
    struct row {
        const char* text;
        int result;
        u32 mask;
    } rows[] = {
        {"", 0, 0},
        {"\n", 0, 0},
        {"0", 0, 0x1},
        {"2-3", 0, 0xc},
        {"0-1,3\n", 0, 0xb},
        {"3,1", 0, 0xa},
        {"1-1", 0, 0x2},
        {"0-31", 0, 0xffffffff},
        {"31", 0, 0x80000000},
        {"32", -einval, 0},           // refused before any shift
        {"0-32", -einval, 0},
        {"4294967297", -einval, 0},   // wraps to 1 in 32 bits
        {"3-2", -einval, 0},          // reversed
        {"1,", -einval, 0},
        {",1", -einval, 0},
        {"1,,2", -einval, 0},
        {"-1", -einval, 0},
        {"1-", -einval, 0},
        {"1 2", -einval, 0},
        {"0x1", -einval, 0},
        {"1\n\n", -einval, 0},
        {"1-2-3", -einval, 0},
    };
    for (const row& r : rows) {
        // No accepted row expects 0x5a5a, so a parse that returned 0 without storing a mask would
        // fail as well.
        u32 mask = 0x5a5a;
        EXPECT_EQ(range_list_parse(r.text, &mask), r.result) << r.text;
        EXPECT_EQ(mask, r.result ? 0x5a5au : r.mask) << r.text;   // a refusal leaves the mask
    }
}

TEST(range_list, prints_what_it_parses) {
    char buf[96];
    for (u32 mask : {0u, 1u, 0xbu, 0xcu, 0x80000001u, 0xffffffffu, 0x55555555u}) {
        int n = range_list_format(buf, sizeof buf, mask);
        ASSERT_EQ(size_t(n), std::string(buf).size());
        // Starting from the complement makes every bit wrong beforehand, so the parser has to set
        // all 32 for back to match.
        u32 back = ~mask;
        ASSERT_EQ(range_list_parse(buf, &back), 0) << buf;
        EXPECT_EQ(back, mask) << buf;
    }
    range_list_format(buf, sizeof buf, 0xb);
    EXPECT_STREQ(buf, "0-1,3");
}

}  // namespace
