// The trace text buffer (all-or-nothing appends, the full flag, the scratch pieces) and the
// binary printf pair, checked against the host C library's formatter.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "base/lib/binary_printf.h"
#include "trace/trace_text.h"

namespace kern {
namespace {

std::string text_of(const tracetext_buffer& b) { return std::string(b.text, b.length); }

TEST(trace_text, appends_fit_exactly_or_set_the_full_flag_and_add_nothing) {
    auto* b = new tracetext_buffer;
    tracetext_init(b);
    std::string fill(4000, 'a');
    ASSERT_EQ(tracetext_puts(b, fill.c_str()), 4000);
    // 95 bytes are left: exactly 95 fit, 96 do not (and nothing of them is added).
    std::string rest(95, 'b');
    EXPECT_EQ(tracetext_printf(b, "%s", (rest + "c").c_str()), 0);
    EXPECT_TRUE(b->full);
    EXPECT_EQ(b->length, 4000u);
    b->full = 0;
    EXPECT_EQ(tracetext_printf(b, "%s", rest.c_str()), 1);
    EXPECT_EQ(b->length, 4095u);
    EXPECT_FALSE(b->full);
    // No byte left: printf says 0 without setting the flag; a put sets it.
    EXPECT_EQ(tracetext_printf(b, "x"), 0);
    EXPECT_FALSE(b->full);
    EXPECT_EQ(tracetext_putc(b, 'x'), 0);
    EXPECT_TRUE(b->full);
    tracetext_init(b);
    b->full = 1;
    EXPECT_EQ(tracetext_puts(b, "x"), 0) << "a full buffer refuses everything";
    EXPECT_EQ(tracetext_reserve(b, 1), nullptr);
    tracetext_init(b);
    EXPECT_EQ(tracetext_putmem(b, fill.data(), 4096), 0);
    EXPECT_EQ(b->length, 0u);
    delete b;
}

TEST(trace_text, pieces_symbols_flags_and_hex) {
    auto* b = new tracetext_buffer;
    tracetext_init(b);
    static const tracetext_symbol syms[] = {{1, "one"}, {7, "seven"}, {0, nullptr}};
    static const tracetext_flag flags[] = {{0x1, "A"}, {0x6, "BC"}, {0x8, "D"}, {0, nullptr}};
    struct row {
        const char* (*print)(tracetext_buffer*);
        const char* expected;
    } rows[] = {
        {[](tracetext_buffer* t) { return tracetext_print_symbol(t, 7, syms); }, "seven"},
        {[](tracetext_buffer* t) { return tracetext_print_symbol(t, 0x2a, syms); }, "0x2a"},
        {[](tracetext_buffer* t) { return tracetext_print_symbol64(t, 1ull << 40, nullptr); }, "0x10000000000"},
        {[](tracetext_buffer* t) { return tracetext_print_flags(t, "|", 0x1 | 0x6 | 0x30, flags); }, "A|BC|0x30"},
        {[](tracetext_buffer* t) { return tracetext_print_flags(t, "|", 0x2, flags); }, "0x2"},   // half of BC
        {[](tracetext_buffer* t) { return tracetext_print_flags(t, "|", 0, flags); }, ""},
        {[](tracetext_buffer* t) {
             static const u8 bytes[] = {0x01, 0xab, 0xff};
             return tracetext_hex_bytes(t, bytes, 3);
         },
         "01 ab ff"},
    };
    for (const row& r : rows) {
        tracetext_init(b);
        const char* s = r.print(b);
        EXPECT_STREQ(s, r.expected);
        EXPECT_EQ(b->length, strlen(r.expected) + 1) << "ends with its zero byte";
    }
    tracetext_init(b);
    u32 v = 0x11223344;
    EXPECT_EQ(tracetext_putmem_hex(b, &v, 4), 4);
    EXPECT_EQ(text_of(*b), "11223344 ") << "most significant byte first";
    delete b;
}

// The pair against vsnprintf: the same call packed, then formatted, gives the host's text.
std::string host(const char* fmt, ...) {
    char out[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(out, sizeof out, fmt, ap);
    va_end(ap);
    return out;
}
template <typename... A>
std::string pair(const char* fmt, A... args) {
    u32 words[64];
    u32 n = binary_printf_pack_args(words, 64, fmt, args...);
    EXPECT_LE(n, 64u);
    char out[512];
    int len = binary_printf_format(out, sizeof out, fmt, words, n);
    EXPECT_EQ(len, int(strlen(out)));
    return out;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
TEST(binary_printf, packed_and_formatted_as_the_host_formats) {
#define SAME(...) EXPECT_EQ(pair(__VA_ARGS__), host(__VA_ARGS__)) << #__VA_ARGS__
    SAME("plain text, no conversion");
    SAME("%d %i %u %x %X %o", -5, 42, 3000000000u, 0xbeefu, 0xbeefu, 8u);
    SAME("%5d|%-5d|%05d|%+d|% d|%.3d", 42, 42, 42, 42, 42, 7);
    SAME("%#x %#o %#X", 255u, 8u, 255u);
    SAME("%lld %llu %llx", -1234567890123ll, 18446744073709551615ull, 0x123456789abcull);
    SAME("%hhd %hd %ld %lu %zu", -3, -300, -70000l, 70000ul, size_t(9));
    SAME("%c%c%c", 'a', 'b', 'c');
    SAME("%s and %s", "first", "second words here");
    SAME("[%10s][%-10s][%.2s]", "abc", "abc", "abcdef");
    SAME("[%*d][%-*d][%.*s]", 6, 42, 6, 42, 3, "abcdef");
    SAME("%d %s %lld %s %u", 1, "a", 2ll, "bcdefgh", 3u);
    SAME("100%% sure %d", 5);
    SAME("%p", reinterpret_cast<void*>(0x1234));
    SAME("%s", "");
#undef SAME
    // Words needed beyond the room are counted, not written.
    u32 words[2] = {0xdeadbeef, 0xdeadbeef};
    EXPECT_EQ(binary_printf_pack_args(words, 1, "%d %lld", 1, 2ll), 3u);
    EXPECT_EQ(words[1], 0xdeadbeefu);
    // Formatting a string without its terminator (a damaged record) reads no further.
    u32 bad[1] = {0x61616161};
    char out[32];
    binary_printf_format(out, sizeof out, "<%s>", bad, 1);
    EXPECT_STREQ(out, "<>");
    // Cut to the output size, the result is the whole length.
    u32 w[4];
    u32 n = binary_printf_pack_args(w, 4, "%d-%d", 12345, 678);
    EXPECT_EQ(binary_printf_format(out, 5, "%d-%d", w, n), 9);
    EXPECT_STREQ(out, "1234");
}
#pragma GCC diagnostic pop

}  // namespace
}  // namespace kern
