// The string and memory routines against the C library's.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "base/lib/string.h"

#pragma GCC diagnostic ignored "-Wstringop-truncation"

namespace {

// The C library promises only the sign of a comparison. Only the reference result is reduced, so
// the kern functions have to return exactly -1, 0 or 1.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(string, copies_at_every_alignment_and_length) {
    std::vector<unsigned char> src(300), a(320), b(320);
    std::mt19937 rng(1);
    for (auto& c : src) c = static_cast<unsigned char>(rng());
    for (size_t off = 0; off < 8; off++)
        for (size_t len : {0, 1, 2, 3, 4, 5, 7, 8, 9, 31, 64, 255, 256}) {
            // Both buffers are refilled and later compared in full, so a byte written before or
            // after the target range is noticed too.
            std::fill(a.begin(), a.end(), 0xee);
            std::fill(b.begin(), b.end(), 0xee);
            // The source offset runs against the destination offset, 7 with 0 and 4 with 3, so the
            // two are never equally aligned.
            kern::memcpy(a.data() + off, src.data() + (7 - off), len);
            ::memcpy(b.data() + off, src.data() + (7 - off), len);
            ASSERT_EQ(a, b) << off << " " << len;
            // The fill value is cut to a byte: a length of 255 stores 0xff, and 256 stores 0.
            kern::memset(a.data() + off, int(len), len);
            ::memset(b.data() + off, int(len), len);
            ASSERT_EQ(a, b);
        }
}

TEST(string, memmove_overlaps_both_ways) {
    // Moving down needs a copy from the front and moving up one from the back, or overlapping
    // bytes are overwritten before they are read. The longest case ends at byte 128 of 160.
    for (int shift : {-9, -4, -1, 0, 1, 3, 8})
        for (size_t len : {0, 1, 5, 16, 100}) {
            unsigned char a[160], b[160];
            for (int i = 0; i < 160; i++) a[i] = b[i] = static_cast<unsigned char>(i);
            kern::memmove(a + 20 + shift, a + 20, len);
            ::memmove(b + 20 + shift, b + 20, len);
            ASSERT_EQ(0, ::memcmp(a, b, sizeof a)) << shift << " " << len;
        }
}

TEST(string, comparisons_match_reference) {
    // The bytes 0xff and 0xe9 have to compare as unsigned; taken as signed chars they would sort
    // before the letters.
    const char* s[] = {"", "a", "ab", "abc", "abd", "b", "\xff", "A", "abc\xe9"};
    for (const char* x : s)
        for (const char* y : s) {
            EXPECT_EQ(kern::strcmp(x, y), sign(::strcmp(x, y))) << x << " " << y;
            for (size_t n : {0, 1, 2, 10}) EXPECT_EQ(kern::strncmp(x, y, n), sign(::strncmp(x, y, n)));
            // The shorter length plus one takes in its terminator, where the strings differ at the
            // latest, and stays inside both arrays.
            size_t n = std::min(::strlen(x), ::strlen(y)) + 1;
            EXPECT_EQ(kern::memcmp(x, y, n), sign(::memcmp(x, y, n)));
        }
}

TEST(string, searches_match_reference) {
    const char* hay = "the quick brown fox, the lazy dog";
    // Zero looks for the terminator, which strchr and strrchr count as part of the string.
    for (int c : {int('t'), int('q'), int('g'), int('z'), 0, int(',')}) {
        EXPECT_EQ(kern::strchr(hay, c), ::strchr(hay, c));
        EXPECT_EQ(kern::strrchr(hay, c), ::strrchr(hay, c));
        // The comma is at index 19, the last byte inside the limit of 20, while z at 27 must not
        // be found.
        EXPECT_EQ(kern::memchr(hay, c, 20), ::memchr(hay, c, 20));
    }
    // "dogs" matches up to the end of the text and then fails on the terminator, so the search
    // must not read beyond it.
    for (const char* n : {"", "the", "lazy dog", "dogs", "fox,", "x"}) EXPECT_EQ(kern::strstr(hay, n), ::strstr(hay, n));
    for (const char* set : {"", " ", "eht", "abcdefghijklmnopqrstuvwxyz", ","}) {
        EXPECT_EQ(kern::strspn(hay, set), ::strspn(hay, set));
        EXPECT_EQ(kern::strcspn(hay, set), ::strcspn(hay, set));
    }
    EXPECT_EQ(kern::strlen(hay), ::strlen(hay));
    EXPECT_EQ(kern::strnlen(hay, 5), 5u);
    EXPECT_EQ(kern::strnlen("ab", 5), 2u);
}

TEST(string, copy_and_append) {
    char a[16], b[16];
    EXPECT_STREQ(kern::strcpy(a, "hello"), ::strcpy(b, "hello"));
    EXPECT_STREQ(kern::strcat(a, " you"), ::strcat(b, " you"));
    // The x fill makes padding visible: copying "abc" with size 8 must write five zeros and leave
    // the bytes after them alone.
    memset(a, 'x', sizeof a), memset(b, 'x', sizeof b);
    kern::strncpy(a, "abc", 8), ::strncpy(b, "abc", 8);
    EXPECT_EQ(0, ::memcmp(a, b, sizeof a));
    // Four of ten characters fit, and strncpy then adds no terminator, so whole buffers are
    // compared instead of strings.
    kern::strncpy(a, "abcdefghij", 4), ::strncpy(b, "abcdefghij", 4);
    EXPECT_EQ(0, ::memcmp(a, b, sizeof a));
}

TEST(string, bounded_copy_and_append_report_full_length) {
    char buf[8];
    // The return value is the source's length, so 10 against a size of 8 tells the caller that the
    // text was cut.
    EXPECT_EQ(kern::strlcpy(buf, "abcdefghij", sizeof buf), 10u);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(kern::strlcpy(buf, "ab", sizeof buf), 2u);
    EXPECT_EQ(kern::strlcat(buf, "cd", sizeof buf), 4u);
    EXPECT_STREQ(buf, "abcd");
    // 4 characters present plus 6 to add make 10, of which 3 more fit before the terminator.
    EXPECT_EQ(kern::strlcat(buf, "efghij", sizeof buf), 10u);
    EXPECT_STREQ(buf, "abcdefg");
    char untouched = 'U';
    // With size 0 there is no room even for a terminator, so nothing may be written, yet the
    // length is still reported.
    EXPECT_EQ(kern::strlcpy(&untouched, "abc", 0), 3u);
    EXPECT_EQ(untouched, 'U');
    // A destination with no terminator inside the size is left alone.
    char full[4] = {'w', 'x', 'y', 'z'};
    // The size stands in for the missing string length: 4 + 2 = 6.
    EXPECT_EQ(kern::strlcat(full, "ab", sizeof full), 6u);
    EXPECT_EQ(full[3], 'z');
}

TEST(string, blanks_and_hex_digits) {
    EXPECT_STREQ(kern::skip_blanks(" \t\n\v\f\rx y"), "x y");
    EXPECT_STREQ(kern::skip_blanks(""), "");
    const char* digits = "0123456789abcdefABCDEF";
    // Capitals start at index 16 and repeat the values 10 to 15, hence i - 6.
    for (int i = 0; digits[i]; i++) EXPECT_EQ(kern::hex_digit_value(digits[i]), i < 16 ? i : i - 6);
    // Most of these are the characters just outside the digit and letter ranges, where an
    // off-by-one bound would let them in.
    for (char c : {'g', 'G', ' ', '/', ':', '@', '`', '\0', '\xff'}) EXPECT_EQ(kern::hex_digit_value(c), -1);
}

}  // namespace
