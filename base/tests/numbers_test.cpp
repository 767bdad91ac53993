/*
 * Checks 64-bit division against the native operators, BCD conversion against known values and a
 * round trip, and the random source against wide bounds. The division test uses a fixed seed, so
 * its operands repeat from run to run, while the random test judges whatever the source returns.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "base/lib/numbers.h"
#include "base/lib/random.h"

namespace {

TEST(numbers, division_matches_native) {
    std::mt19937_64 rng(11);
    const uint64_t edges[] = {0, 1, 2, 3, 0xffffffffu, 0x100000000ull, 0x100000001ull, UINT64_MAX, UINT64_MAX - 1,
                              0x8000000000000000ull};
    auto check = [](uint64_t a, uint64_t b) {
        // Preset so that a call which never writes the remainder is noticed.
        uint64_t r = 12345;
        uint64_t q = kern::div_u64_by_u64(a, b, &r);
        ASSERT_EQ(q, a / b) << a << " / " << b;
        ASSERT_EQ(r, a % b) << a << " % " << b;
    };
    for (uint64_t a : edges)
        for (uint64_t b : edges)
            if (b) check(a, b);
    for (int i = 0; i < 20000; i++) {
        // The random shift varies the bit length of both operands. Without it nearly all values
        // would be close to 64 bits long and the quotients tiny.
        uint64_t a = rng() >> (rng() % 64);
        uint64_t b = rng() >> (rng() % 64);
        if (b) check(a, b);
    }
    uint64_t r;
    EXPECT_EQ(kern::div_u64_by_u64(77, 0, &r), UINT64_MAX);  // no trap on a zero divisor
    EXPECT_EQ(r, 77u);
}

TEST(numbers, bcd) {
    EXPECT_EQ(kern::bcd_to_binary(0x00), 0u);
    EXPECT_EQ(kern::bcd_to_binary(0x09), 9u);
    EXPECT_EQ(kern::bcd_to_binary(0x10), 10u);
    EXPECT_EQ(kern::bcd_to_binary(0x59), 59u);
    EXPECT_EQ(kern::bcd_to_binary(0x99), 99u);
    for (unsigned v = 0; v < 100; v++) EXPECT_EQ(kern::bcd_to_binary(kern::binary_to_bcd(v)), v);
}

TEST(random, values_spread_and_fill_covers_every_byte) {
    // A loose check for gross faults (stuck bits, a constant stream), not a statistical test.
    unsigned ones[32] = {};
    uint32_t prev = kern::random_u32(), repeats = 0;
    const int n = 4096;
    for (int i = 0; i < n; i++) {
        uint32_t v = kern::random_u32();
        repeats += v == prev;
        prev = v;
        for (int b = 0; b < 32; b++) ones[b] += (v >> b) & 1;
    }
    // Two equal neighbours among 4096 draws of 32 bits have a chance of about one in a million.
    EXPECT_LT(repeats, 3u);
    for (int b = 0; b < 32; b++) {
        // About 2048 ones are expected for each bit, with a deviation near 32, so the bounds of
        // 1638 and 2457 leave a fair source ample room.
        EXPECT_GT(ones[b], n * 4 / 10) << b;
        EXPECT_LT(ones[b], n * 6 / 10) << b;
    }
    for (size_t len : {0, 1, 3, 4, 7, 64}) {
        unsigned char buf[80];
        memset(buf, 0, sizeof buf);
        // Starting at buf + 1 leaves a zero guard byte on both sides. For length 0 the upper guard
        // is buf[1] itself.
        kern::random_bytes_fill(buf + 1, len);
        EXPECT_EQ(buf[0], 0);
        EXPECT_EQ(buf[len + 1], 0) << "wrote past the end";
        // Shorter fills may well hold a zero byte by chance. At length 7 up to two are accepted.
        if (len >= 7) {
            int zero = 0;
            for (size_t i = 1; i <= len; i++) zero += buf[i] == 0;
            EXPECT_LT(zero, int(len) / 2);
        }
    }
}

}  // namespace
