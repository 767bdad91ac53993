// The shipped move sequences (both forms, whatever this processor announces) against the C
// library's memcpy/memmove/memset, with guard bytes around every destination.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "base/lib/byte_moves.h"

namespace {

using kern::move_form;

constexpr move_form forms[] = {move_form::words, move_form::fast_short};
// Around each boundary the sequences switch at: short lengths, the word tail, the backward
// chunk distance, and page sizes.
constexpr size_t lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 35, 36, 63, 255, 256, 257, 4095, 4096, 4099, 9000};

std::vector<unsigned char> pattern(size_t n, unsigned seed) {
    std::vector<unsigned char> v(n);
    std::mt19937 rng(seed);
    for (auto& c : v) c = static_cast<unsigned char>(rng());
    return v;
}

TEST(byte_moves, forward_copies_and_fills_match_at_every_alignment) {
    auto src = pattern(9100, 1);
    for (move_form f : forms)
        for (size_t len : lengths)
            for (size_t doff = 0; doff < 4; doff++)
                for (size_t soff = 0; soff < 4; soff++) {
                    std::vector<unsigned char> a(len + 16, 0xee), b(len + 16, 0xee);
                    kern::move_forward(a.data() + 4 + doff, src.data() + soff, len, f);
                    std::memcpy(b.data() + 4 + doff, src.data() + soff, len);
                    ASSERT_EQ(a, b) << int(f) << " copy " << len << " " << doff << " " << soff;
                    EXPECT_EQ(kern::user_move(a.data() + 4 + doff, src.data() + soff + 1, kern::u32(len), f), 0u);
                    std::memcpy(b.data() + 4 + doff, src.data() + soff + 1, len);
                    ASSERT_EQ(a, b) << int(f) << " user copy " << len << " " << doff << " " << soff;
                    if (soff) continue;
                    kern::fill(a.data() + 4 + doff, 0x1a5, len, f);
                    std::memset(b.data() + 4 + doff, 0xa5, len);
                    ASSERT_EQ(a, b) << int(f) << " fill " << len << " " << doff;
                }
}

TEST(byte_moves, overlapping_moves_in_both_directions) {
    // Distances from one byte (every word of the source overlaps its destination) past the
    // backward chunk distance, both ways.
    const long distances[] = {1, 2, 3, 4, 5, 15, 16, 17, 63, 64, 100, 255, 256, 257, 511, 512, 1000, 4096};
    for (move_form f : forms)
        for (size_t len : lengths)
            for (long dist : distances)
                for (long sign : {1, -1}) {
                    auto a = pattern(len + 2 * 4096 + 64, unsigned(len));
                    auto b = a;
                    size_t s = 4096 + 16, d = size_t(long(s) + sign * dist);
                    kern::move(a.data() + d, a.data() + s, len, f);
                    std::memmove(b.data() + d, b.data() + s, len);
                    ASSERT_EQ(a, b) << int(f) << " " << len << " " << sign * dist;
                }
}

// The copy whose stores pass the cache: whole 64-byte iterations and a byte tail, from every
// source alignment, into a 4-aligned destination; nothing past the copy is written.
TEST(byte_moves, streaming_user_copy_matches_at_every_source_alignment) {
    if (!kern::byte_move_streaming) GTEST_SKIP() << "no movnti on this processor";
    constexpr size_t stream_lengths[] = {0, 1, 3, 4, 63, 64, 65, 127, 128, 191, 4095, 4096, 4097, 4160, 9000};
    auto src = pattern(9100, 3);
    for (size_t len : stream_lengths)
        for (size_t doff : {size_t(0), size_t(4), size_t(60)})
            for (size_t soff = 0; soff < 4; soff++) {
                alignas(64) static unsigned char a[9200];
                std::vector<unsigned char> b(sizeof a, 0xee);
                std::memset(a, 0xee, sizeof a);
                EXPECT_EQ(kern::user_move_streaming(a + 64 + doff, src.data() + soff, kern::u32(len)), 0u);
                kern::stream_fence();
                std::memcpy(b.data() + 64 + doff, src.data() + soff, len);
                ASSERT_EQ(0, std::memcmp(a, b.data(), sizeof a)) << len << " " << doff << " " << soff;
            }
}

TEST(byte_moves, streaming_only_where_the_processor_has_sse2) {
    EXPECT_TRUE(kern::streaming_from_cpuid(1u << 26));
    EXPECT_FALSE(kern::streaming_from_cpuid(~(1u << 26)));
}

TEST(byte_moves, fast_short_form_only_where_the_processor_announces_it) {
    EXPECT_EQ(kern::move_form_from_cpuid(7, 1u << 4), move_form::fast_short);
    EXPECT_EQ(kern::move_form_from_cpuid(7, ~(1u << 4)), move_form::words);
    // A leaf-7 answer is meaningless where leaf 7 is beyond the highest leaf.
    EXPECT_EQ(kern::move_form_from_cpuid(6, 1u << 4), move_form::words);
}

}  // namespace
