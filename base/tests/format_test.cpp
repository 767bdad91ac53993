// The formatting routines against the build machine's C library as the reference.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/lib/format.h"

#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-truncation"
#pragma GCC diagnostic ignored "-Wformat-zero-length"

namespace {

// Formats with both and compares the text and the returned length, in a large buffer and
// in buffers cut at every interesting size.
template <typename... A>
void same(const char* fmt, A... a) {
    // The full output must fit these buffers with its terminator, because the reference length
    // also sets the cut sizes below.
    char ours[512], ref[512];
    int n_ref = ::snprintf(ref, sizeof ref, fmt, a...);
    int n_ours = kern::snprintf(ours, sizeof ours, fmt, a...);
    ASSERT_EQ(n_ours, n_ref) << "format \"" << fmt << "\"";
    ASSERT_STREQ(ours, ref) << "format \"" << fmt << "\"";
    // The last two sizes are one byte too small and exactly enough. For "%5d" of 42 the length is
    // 5: size 5 keeps three spaces and the '4', and size 6 holds it all. The returned length must
    // be 5 each time.
    for (size_t size : {size_t(0), size_t(1), size_t(2), size_t(n_ref / 2), size_t(n_ref), size_t(n_ref + 1)}) {
        char o[512], r[512];
        memset(o, 'Z', sizeof o);
        memset(r, 'Z', sizeof r);
        int a1 = kern::snprintf(o, size, fmt, a...);
        int a2 = ::snprintf(r, size, fmt, a...);
        ASSERT_EQ(a1, a2) << "format \"" << fmt << "\" size " << size;
        // Comparing size + 1 bytes takes in the first byte past the limit, which must still be
        // 'Z'. With size 0 that is the only byte compared, so storing even a terminator would
        // fail.
        ASSERT_EQ(0, memcmp(o, r, size + 1)) << "format \"" << fmt << "\" size " << size;
    }
}

const char* const int_formats[] = {
    "%d", "%i", "%5d", "%-5d|", "%05d", "%+d", "% d", "%+ d", "%.3d", "%.0d", "%8.3d", "%-+8.3d|", "%08.3d",
    "%-05d|", "%1d", "%u", "%5u", "%.0u", "%x", "%X", "%#x", "%#X", "%#10x", "%#010x", "%-#10x|", "%#.0x",
    "%#.5x", "%o", "%#o", "%#.0o", "%#5o", "%#.4o", "%c", "%3c", "%-3c|", "[%d%%]", "%+u", "% x",
};
// INT_MIN is here because its magnitude does not fit an int, so a conversion that simply negates
// the value would go wrong. Zero matters for "%.0d", which prints no digits for it.
const int int_values[] = {0, 1, -1, 7, 42, 255, 4096, -4096, INT_MAX, INT_MIN};

TEST(format, int_conversions_match_reference) {
    for (const char* f : int_formats)
        for (int v : int_values) {
            // A character conversion of 0 would put a terminator inside the text and hide the rest
            // from the string comparison. Of the values above only 42 passes this test.
            if (strchr(f, 'c') && (v < 32 || v > 126)) continue;
            same(f, v);
        }
}

TEST(format, length_modifiers_match_reference) {
    const long long ll_values[] = {0, -1, 1, LLONG_MIN, LLONG_MAX, 0x123456789abcdefLL, -1000000000000LL};
    for (long long v : ll_values)
        for (const char* f : {"%lld", "%lli", "%llu", "%llx", "%#llX", "%llo", "%+25lld", "%-25llx|", "%.20lld",
                              "%025llu", "%jd", "%jx"})
            same(f, v);
    same("%llu", ULLONG_MAX);
    same("%#llx", ULLONG_MAX);
    same("%llo", ULLONG_MAX);
    // These values are wider than the type named by the modifier and must be cut to it before
    // printing: 255 prints as -1 with "%hhd" and 256 as 0.
    for (int v : {0, 127, 128, 255, 256, -129, 65535, 65536, -32769, INT_MIN})
        for (const char* f : {"%hhd", "%hhu", "%hhx", "%hd", "%hu", "%hx", "%#ho"}) same(f, v);
    for (long v : {0L, -5L, LONG_MIN, LONG_MAX})
        for (const char* f : {"%ld", "%lu", "%lx", "%10li"}) same(f, v);
    for (size_t v : {size_t(0), size_t(12345), SIZE_MAX}) {
        same("%zu", v);
        same("%zx", v);
        same("%zd", v);
    }
    for (ptrdiff_t v : {ptrdiff_t(0), ptrdiff_t(-77), PTRDIFF_MIN, PTRDIFF_MAX}) {
        same("%td", v);
        same("%tx", v);
    }
}

// A negative width taken from the arguments means left alignment in its absolute value, so -10
// with 42 gives "42" and eight spaces. A negative precision counts as none given.
TEST(format, star_width_and_precision) {
    for (int w : {-10, -1, 0, 1, 5, 12})
        for (int p : {-3, 0, 1, 4}) {
            same("%*d|", w, 42);
            same("%.*d|", p, 42);
            same("%*.*d|", w, p, -42);
            same("%*.*s|", w, p, "hello");
            same("%-*x|", w, 0xbeefu);
            // Zero with precision 0 prints no digits, while with a negative precision it prints
            // "0".
            same("%.*d|", p, 0);
        }
}

// A precision caps how much of the string is taken and the width then pads the result: "%10.2s|"
// of "hello" is eight spaces, "he" and the bar.
TEST(format, strings_characters_and_percent) {
    for (const char* f : {"%s", "%10s|", "%-10s|", "%.3s", "%.0s|", "%10.2s|", "%-8.20s|", "%1s"})
        for (const char* s : {"", "a", "hello", "a rather longer string than the width"}) same(f, s);
    // The null string prints "(null)" as the reference does, and nothing if the precision is
    // too small to hold that.
    for (const char* f : {"%s", "%10s|", "%-10s|", "%.3s|", "%.6s|", "%.10s|"}) same(f, static_cast<const char*>(nullptr));
    same("100%%");
    same("%c%c%c", 'a', 'b', 'c');
    // An empty format still has to store its terminator and return 0.
    same("");
    same("plain text only");
    same("%s=%d, %s=%#x", "a", 1, "b", 255u);
}

TEST(format, pointers) {
    int x;
    for (const char* f : {"%p", "%20p|", "%-20p|"}) {
        same(f, static_cast<void*>(nullptr));
        same(f, static_cast<void*>(&x));
        // Pointers are only printed and never followed, so made-up addresses will do.
        same(f, reinterpret_cast<void*>(uintptr_t(0xc1200000u)));
        same(f, reinterpret_cast<void*>(uintptr_t(1)));
    }
}

TEST(format, sprintf_and_return_length) {
    char buf[64];
    EXPECT_EQ(kern::sprintf(buf, "%s-%d", "cpu", 3), 5);
    EXPECT_STREQ(buf, "cpu-3");
    // Size 0 stores nothing, not even a terminator, and still reports the full length.
    char guard = 'G';
    EXPECT_EQ(kern::snprintf(&guard, 0, "%d", 123456), 6);
    EXPECT_EQ(guard, 'G');
    // A null buffer is allowed with size 0 because nothing is stored, which lets a caller measure
    // the text first.
    EXPECT_EQ(kern::snprintf(nullptr, 0, "%s", "abc"), 3);
}

TEST(format, n_conversion_stores_nothing) {
    // %n would let a format string write memory; it is consumed and ignored.
    int n = -7;
    char buf[16];
    EXPECT_EQ(kern::snprintf(buf, sizeof buf, "ab%ncd", &n), 4);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(n, -7);
}

// sscanf against the reference: same count and same stored values.
template <typename T>
void same_scan(const char* input, const char* fmt) {
    // The "%n" appended to the format reports how far each scanner read. The counters start at -1,
    // so a scan that stops early leaves both at -1 and they still agree. "12abc" with "%d" gives
    // count 1, value 12 and 2 characters consumed.
    T ours{}, ref{};
    int consumed_ours = -1, consumed_ref = -1;
    std::string f = std::string(fmt) + "%n";
    int a = kern::sscanf(input, f.c_str(), &ours, &consumed_ours);
    int b = ::sscanf(input, f.c_str(), &ref, &consumed_ref);
    EXPECT_EQ(a, b) << "input \"" << input << "\" format \"" << fmt << "\"";
    EXPECT_EQ(ours, ref) << "input \"" << input << "\" format \"" << fmt << "\"";
    EXPECT_EQ(consumed_ours, consumed_ref) << "input \"" << input << "\" format \"" << fmt << "\"";
}

TEST(scan, integers_match_reference) {
    const char* inputs[] = {"0", "42", "-42", "+7", "  19 rest", "0x1f", "0X1F", "017", "ff", "12abc", "abc", "",
                            "   ", "-", "2147483647", "-2147483648", "4294967295", "0x", "1234567"};
    for (const char* in : inputs) {
        // "%*d" stores nothing and takes no pointer, so the appended "%n" writes into the value
        // instead and the counter stays at -1. For "42" the value becomes 2. This works only
        // because the value is an int here.
        for (const char* f : {"%d", "%i", "%3d", "%1i", "%2x", "%o", "%*d", " %d"}) same_scan<int>(in, f);
        for (const char* f : {"%u", "%x", "%X", "%4u"}) same_scan<unsigned>(in, f);
        same_scan<long long>(in, "%lld");
        same_scan<unsigned long long>(in, "%llx");
        same_scan<short>(in, "%hd");
        same_scan<unsigned char>(in, "%hhu");
    }
}

TEST(scan, strings_chars_and_literals) {
    // One pair of buffers for each scanner. Formats with a single conversion simply leave the
    // second buffer unused.
    char a[32], b[32], ra[32], rb[32];
    struct {
        const char* in;
        const char* fmt;
    } cases[] = {
        {"hello world", "%s %s"}, {"  lead  trail ", "%s%s"}, {"abcdef", "%3s%2s"}, {"key=value", "key=%s"},
        {"kex=value", "key=%s"},  {"x", "%s %s"},             {"", "%s"},          {"ab", "%c%c"},
        {" ab", "%c%c"},          {"abcd", "%3c%c"},          {"a:b", "%1s:%1s"},   {"50% x", "50%% %s"},
    };
    for (auto& c : cases) {
        // "%c" stores no terminator, so the zeros are what make its result a string. They also
        // give unreached conversions an empty string on both sides. " ab" with "%c%c" gives a
        // space and then "a", because "%c" does not skip white space.
        memset(a, 0, sizeof a), memset(b, 0, sizeof b), memset(ra, 0, sizeof ra), memset(rb, 0, sizeof rb);
        int x = kern::sscanf(c.in, c.fmt, a, b);
        int y = ::sscanf(c.in, c.fmt, ra, rb);
        EXPECT_EQ(x, y) << c.in << " / " << c.fmt;
        EXPECT_STREQ(a, ra) << c.in << " / " << c.fmt;
        EXPECT_STREQ(b, rb) << c.in << " / " << c.fmt;
    }
}

TEST(scan, mixed_line) {
    unsigned maj = 0, min = 0;
    char name[16] = {};
    int pos = 0;
    // The width 15 leaves room for the terminator in name[16]. "%n" is not counted in the result,
    // so three conversions return 3. It stores 11, the offset just after "sda1", with the newline
    // unread.
    EXPECT_EQ(kern::sscanf(" 8   1 sda1\n", "%u %u %15s%n", &maj, &min, name, &pos), 3);
    EXPECT_EQ(maj, 8u);
    EXPECT_EQ(min, 1u);
    EXPECT_STREQ(name, "sda1");
    EXPECT_EQ(pos, 11);
    int skipped = 5;
    // The suppressed number is neither counted nor given a pointer, so 20 goes to the first
    // argument and the result is 1.
    EXPECT_EQ(kern::sscanf("10 20", "%*d %d", &skipped), 1);
    EXPECT_EQ(skipped, 20);
}

}  // namespace
