#include <gtest/gtest.h>

#include <cstring>

#include "base/lib/crc.h"

namespace kern {
namespace {

// Published check values: the nine digits, and the 32-byte strings of the storage-protocol
// test vectors for crc32c.
TEST(crc, known_vectors) {
    const char* digits = "123456789";
    EXPECT_EQ(crc16(0, digits, 9), 0xBB3D);
    EXPECT_EQ(crc16(0xFFFF, digits, 9), 0x4B37);
    EXPECT_EQ(~crc32c(~0u, digits, 9), 0xE3069283u);
    EXPECT_EQ(crc32_be(~0u, digits, 9), 0x0376E6E7u);
    u8 block[32];
    memset(block, 0, sizeof block);
    EXPECT_EQ(~crc32c(~0u, block, 32), 0x8A9136AAu);
    memset(block, 0xFF, sizeof block);
    EXPECT_EQ(~crc32c(~0u, block, 32), 0x62A8AB43u);
    for (int i = 0; i < 32; ++i)
        block[i] = u8(i);
    EXPECT_EQ(~crc32c(~0u, block, 32), 0x46DD794Eu);
    for (int i = 0; i < 32; ++i)
        block[i] = u8(31 - i);
    EXPECT_EQ(~crc32c(~0u, block, 32), 0x113FDB5Cu);
}

// A checksum carried over pieces equals the one over the whole; no bytes change nothing.
TEST(crc, pieces_chain) {
    u8 data[100];
    for (int i = 0; i < 100; ++i)
        data[i] = u8(i * 37 + 5);
    u32 whole = crc32c(0x12345678, data, 100);
    EXPECT_EQ(crc32c(crc32c(0x12345678, data, 41), data + 41, 59), whole);
    EXPECT_EQ(crc32c(7, data, 0), 7u);
    EXPECT_EQ(crc16(crc16(0xFFFF, data, 13), data + 13, 87), crc16(0xFFFF, data, 100));
    EXPECT_EQ(crc32_be(crc32_be(~0u, data, 30), data + 30, 70), crc32_be(~0u, data, 100));
}

}  // namespace
}  // namespace kern
