/*
 * Turns bitmaps into text, walking bits upward for ranges and words downward for hexadecimal. Both
 * pass each piece through append, whose running length keeps growing after the buffer is full.
 * That length is the write position and the result, and in the range form also tells whether a
 * comma is due.
 */
#include "base/lib/bitmap_format.h"

#include "base/lib/format.h"

namespace kern {

static_assert(sizeof(unsigned long) == 4, "bitmap words are 32 bits");

namespace {

bool bit_is_set(const unsigned long* bits, u32 n) { return (bits[n / 32] >> (n % 32)) & 1; }

// snprintf into what is left of buf; len counts the whole text, stored or not.
void append(char* buf, size_t size, size_t& len, const char* fmt, u32 a, u32 b = 0) {
    // Testing len < size first keeps size - len from wrapping once the text has outgrown the
    // buffer.
    int n = len < size ? snprintf(buf + len, size - len, fmt, a, b) : snprintf(nullptr, 0, fmt, a, b);
    len += size_t(n);
}

}  // namespace

int bitmap_format_list(char* buf, size_t size, const unsigned long* bits, u32 nbits) {
    size_t len = 0;
    if (size) buf[0] = 0;
    for (u32 i = 0; i < nbits;) {
        if (!bit_is_set(bits, i)) {
            i++;
            continue;
        }
        u32 first = i;
        while (i + 1 < nbits && bit_is_set(bits, i + 1)) i++;
        bool more = len != 0;
        if (first == i) append(buf, size, len, more ? ",%u" : "%u", first);
        else append(buf, size, len, more ? ",%u-%u" : "%u-%u", first, i);
        i++;
    }
    return int(len);
}

int bitmap_format_hex(char* buf, size_t size, const unsigned long* bits, u32 nbits) {
    size_t len = 0;
    if (size) buf[0] = 0;
    if (!nbits) return 0;
    u32 groups = (nbits + 31) / 32;
    for (u32 g = groups; g-- > 0;) {
        u32 word = u32(bits[g]);
        u32 width = 8;
        // For 70 bits valid is 6, giving mask 0x3f and two digits; a full top word keeps all
        // eight.
        if (g == groups - 1 && nbits % 32) {
            u32 valid = nbits % 32;
            word &= (1u << valid) - 1;  // bits past the end are not the bitmap's
            width = (valid + 3) / 4;
        }
        append(buf, size, len, g == groups - 1 ? "%0*x" : ",%0*x", width, word);
    }
    return int(len);
}

}  // namespace kern
