#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/lib/bitmap_format.h"

namespace {

void set_bit(unsigned long* b, unsigned n) { b[n / 32] |= 1ul << (n % 32); }

std::string list(const unsigned long* b, unsigned nbits) {
    char buf[256];
    int n = kern::bitmap_format_list(buf, sizeof buf, b, nbits);
    EXPECT_EQ(size_t(n), std::string(buf).size());
    return buf;
}
std::string hex(const unsigned long* b, unsigned nbits) {
    char buf[256];
    int n = kern::bitmap_format_hex(buf, sizeof buf, b, nbits);
    EXPECT_EQ(size_t(n), std::string(buf).size());
    return buf;
}

TEST(bitmap_format, ranges_across_word_edges) {
    unsigned long b[3] = {};
    EXPECT_EQ(list(b, 96), "");
    for (unsigned n : {0u, 1u, 2u, 3u, 8u, 30u, 31u, 32u, 33u, 63u, 64u, 95u}) set_bit(b, n);
    EXPECT_EQ(list(b, 96), "0-3,8,30-33,63-64,95");
    // Bits past nbits are not part of the bitmap.
    EXPECT_EQ(list(b, 33), "0-3,8,30-32");
    unsigned long all[2] = {~0ul, ~0ul};
    EXPECT_EQ(list(all, 64), "0-63");
    EXPECT_EQ(list(all, 1), "0");
}

TEST(bitmap_format, hex_groups) {
    unsigned long b[3] = {0x1, 0x0, 0xffffffff};
    EXPECT_EQ(hex(b, 96), "ffffffff,00000000,00000001");
    EXPECT_EQ(hex(b, 68), "f,00000000,00000001");
    EXPECT_EQ(hex(b, 64), "00000000,00000001");
    EXPECT_EQ(hex(b, 4), "1");
    EXPECT_EQ(hex(b, 0), "");
    unsigned long c[1] = {0xab};
    EXPECT_EQ(hex(c, 5), "0b");
}

TEST(bitmap_format, truncation_keeps_full_length) {
    unsigned long b[1] = {0x55};
    char buf[6];
    EXPECT_EQ(kern::bitmap_format_list(buf, sizeof buf, b, 32), 7);  // "0,2,4,6"
    EXPECT_STREQ(buf, "0,2,4");
    EXPECT_EQ(kern::bitmap_format_hex(buf, 4, b, 32), 8);
    EXPECT_STREQ(buf, "000");
    EXPECT_EQ(kern::bitmap_format_list(nullptr, 0, b, 32), 7);
}

}  // namespace
