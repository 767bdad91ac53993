// Strict number parsing: every malformed text is -22, every out-of-range one -34, and the
// result is stored only on success.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "base/lib/parse.h"

namespace {

// For a nonzero err the value is ignored, because the output must then keep its preset.
struct u64_case {
    const char* text;
    unsigned base;
    int err;
    uint64_t value;
};

TEST(parse, uint64_cases) {
    // Base 0 takes the base from the text: 0x means 16, a leading 0 means 8, anything else 10. So
    // "017" is 15 in base 0 but 17 in base 10, and "08" is malformed. One leading plus and one
    // final newline are accepted, blanks are not. Bases 1 and 37 lie just outside the valid range.
    const u64_case cases[] = {
        {"0", 10, 0, 0},
        {"42", 10, 0, 42},
        {"42\n", 10, 0, 42},
        {"+42", 10, 0, 42},
        {"0x1F", 0, 0, 31},
        {"0X1f", 16, 0, 31},
        {"1f", 16, 0, 31},
        {"017", 0, 0, 15},
        {"0", 0, 0, 0},
        {"017", 10, 0, 17},
        {"101", 2, 0, 5},
        {"18446744073709551615", 10, 0, UINT64_MAX},
        {"0xffffffffffffffff", 0, 0, UINT64_MAX},
        {"18446744073709551616", 10, -34, 0},
        {"0x10000000000000000", 0, -34, 0},
        {"99999999999999999999999999", 10, -34, 0},
        {"", 10, -22, 0},
        {"\n", 10, -22, 0},
        {"-1", 10, -22, 0},
        {" 1", 10, -22, 0},
        {"1 ", 10, -22, 0},
        {"1\n\n", 10, -22, 0},
        {"12a", 10, -22, 0},
        {"0x", 0, -22, 0},
        {"0x", 16, -22, 0},
        {"08", 0, -22, 0},
        {"2", 2, -22, 0},
        {"+", 10, -22, 0},
        {"++1", 10, -22, 0},
        {"1", 1, -22, 0},
        {"1", 37, -22, 0},
    };
    for (const auto& c : cases) {
        // A preset that no row expects, so a store on the failing path shows up.
        uint64_t v = 0xdeadbeef;
        EXPECT_EQ(kern::parse_uint64(c.text, c.base, &v), c.err) << '"' << c.text << "\" base " << c.base;
        EXPECT_EQ(v, c.err ? 0xdeadbeef : c.value) << '"' << c.text << '"';
    }
}

TEST(parse, uint32_and_long_limits) {
    uint32_t u = 7;
    EXPECT_EQ(kern::parse_uint32("4294967295", 10, &u), 0);
    EXPECT_EQ(u, UINT32_MAX);
    EXPECT_EQ(kern::parse_uint32("4294967296", 10, &u), -34);
    EXPECT_EQ(kern::parse_uint32("0x100000000", 0, &u), -34);
    // Still the value of the first call. Both refused texts are 2^32, whose low 32 bits are zero,
    // so a truncated store would have left 0 here.
    EXPECT_EQ(u, UINT32_MAX);
    unsigned long ul = 0;
    // These limits hold where long has 32 bits: there 0xffffffff is ULONG_MAX and the next number
    // is out of range.
    EXPECT_EQ(kern::parse_long("0xffffffff\n", 0, &ul), 0);
    EXPECT_EQ(ul, ULONG_MAX);
    EXPECT_EQ(kern::parse_long("4294967296", 0, &ul), -34);
}

struct s_case {
    const char* text;
    int err;
    long long value;
};

TEST(parse, signed_cases) {
    // The negative side reaches one further than the positive: a magnitude of 2147483648 is
    // accepted with a minus and refused without. The sign comes before the base prefix, as in
    // "-0x80000000".
    const s_case cases[] = {
        {"0", 0, 0},
        {"-0", 0, 0},
        {"-1", 0, -1},
        {"+5\n", 0, 5},
        {"2147483647", 0, INT32_MAX},
        {"-2147483648", 0, INT32_MIN},
        {"2147483648", -34, 0},
        {"-2147483649", -34, 0},
        {"-0x80000000", 0, INT32_MIN},
        {"-99999999999999999999", -34, 0},
        {"--1", -22, 0},
        {"-", -22, 0},
        {"- 1", -22, 0},
        {"1-", -22, 0},
    };
    for (const auto& c : cases) {
        int32_t i = 99;
        EXPECT_EQ(kern::parse_int32(c.text, 0, &i), c.err) << c.text;
        EXPECT_EQ(i, c.err ? 99 : c.value) << c.text;
        // The same rows serve for long, so they too count on it having 32 bits.
        long l = 99;
        EXPECT_EQ(kern::parse_signed_long(c.text, 0, &l), c.err) << c.text;
        EXPECT_EQ(l, c.err ? 99 : c.value) << c.text;
    }
}

TEST(parse, size_suffixes) {
    // rest is the text left where parsing stops. An unknown letter is no error: "12T" gives 12 and
    // leaves "T" to the caller. 17179869184 is 2^34 and fits by itself, but G multiplies it by
    // 2^30, and 2^64 is out of range.
    struct {
        const char* text;
        int err;
        uint64_t value;
        const char* rest;
    } cases[] = {
        {"64K", 0, 64 << 10, ""},
        {"16m", 0, 16 << 20, ""},
        {"2G,rest", 0, 2ull << 30, ",rest"},
        {"0x10M", 0, 16 << 20, ""},
        {"4096", 0, 4096, ""},
        {"12T", 0, 12, "T"},
        {"K", -22, 0, nullptr},
        {"", -22, 0, nullptr},
        {"17179869184G", -34, 0, nullptr},
        {"18446744073709551616", -34, 0, nullptr},
    };
    for (const auto& c : cases) {
        uint64_t v = 1;
        const char* end = nullptr;
        EXPECT_EQ(kern::parse_size_suffix(c.text, &v, &end), c.err) << c.text;
        if (!c.err) {
            EXPECT_EQ(v, c.value) << c.text;
            EXPECT_STREQ(end, c.rest) << c.text;
        } else {
            EXPECT_EQ(v, 1u);
        }
    }
}

TEST(parse, lenient_conversions_match_reference) {
    // Covers leading blanks, signs, a prefix without digits, trailing junk, no number at all and
    // overflow. The C library serves as the reference for both the value and the end pointer.
    for (const char* s : {"  42abc", "-7", "+0x1fz", "0x", "0777", "junk", "", "99999999999999999999", "-1",
                          "4294967296", "\t12 "}) {
        for (unsigned base : {0u, 10u, 16u, 8u}) {
            char *e1, *e2;
            unsigned long long a = kern::strtoull(s, &e1, base);
            unsigned long long b = ::strtoull(s, &e2, int(base));
            EXPECT_EQ(a, b) << '"' << s << "\" " << base;
            EXPECT_EQ(e1, e2) << '"' << s << "\" " << base;
            // The narrower form needs its own comparison: with a 32-bit long, "4294967296"
            // overflows here but not above.
            unsigned long c = kern::strtoul(s, &e1, base);
            unsigned long d = ::strtoul(s, &e2, int(base));
            EXPECT_EQ(c, d) << '"' << s << "\" " << base;
            EXPECT_EQ(e1, e2);
        }
    }
}

}  // namespace

#include "base/host/testing/kernel_stack.h"

namespace {

// Plays the part of user memory: readable under the default address limit, out of reach under the
// low one.
char user_text[64];

TEST(parse, from_user_memory) {
    // No call is expected to return 1, so a lambda that never ran would be noticed.
    int err_ok = 1, err_long = 1, err_fault = 1, err_junk = 1;
    uint32_t v = 0;
    kern::run_on_kernel_stack([&] {
        strcpy(user_text, "0x2a\n");
        // The length takes in the newline but not the terminator.
        err_ok = kern::parse_uint_from_user(user_text, 5, 0, &v);
        strcpy(user_text, "12x");
        err_junk = kern::parse_uint_from_user(user_text, 3, 10, &v);
        // Text too long for any 32-bit number is refused, not cut to a wrong value.
        strcpy(user_text, "000000000000000000000000000001");
        // The value would be 1, but the length alone makes it malformed, so the result is -22 and
        // not -34.
        err_long = kern::parse_uint_from_user(user_text, strlen(user_text), 10, &v);
    });
    EXPECT_EQ(err_ok, 0);
    // Read after all three calls, so it also shows that the two failing ones left v alone.
    EXPECT_EQ(v, 42u);
    EXPECT_EQ(err_junk, -22);
    EXPECT_EQ(err_long, -22);
    kern::kernel_stack_options low_limit;
    low_limit.user_address_limit = 0xfff;  // nothing of the test process is "user" memory
    // The buffer lies above 0xfff, so the copy itself fails and -14 comes back before any digit is
    // looked at.
    kern::run_on_kernel_stack([&] { err_fault = kern::parse_uint_from_user(user_text, 2, 10, &v); }, low_limit);
    EXPECT_EQ(err_fault, -14);
}

}  // namespace
