#include "base/lib/range_list.h"

#include "base/lib/bitmap_format.h"

namespace kern {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number below 32; the bound is checked before each digit so nothing overflows.
const char* number_parse(const char* s, u32* v) {
    if (!digit(*s)) return nullptr;
    u32 n = 0;
    while (digit(*s)) {
        n = n * 10 + u32(*s - '0');
        if (n >= 32) return nullptr;
        s++;
    }
    *v = n;
    return s;
}

}  // namespace

int range_list_parse(const char* text, u32* out) {
    u32 mask = 0;
    const char* s = text;
    if (*s == '\n' && !s[1]) s++;
    while (*s) {
        u32 first, last;
        if (!(s = number_parse(s, &first))) return -einval;
        last = first;
        if (*s == '-' && !(s = number_parse(s + 1, &last))) return -einval;
        if (last < first) return -einval;
        // Both ends are below 32: the shift is defined.
        mask |= (last == 31 ? ~0u : (1u << (last + 1)) - 1) & ~((1u << first) - 1);
        if (*s == ',') {
            if (!*++s) return -einval;
        } else if (*s == '\n' && !s[1]) {
            s++;
        } else if (*s) {
            return -einval;
        }
    }
    *out = mask;
    return 0;
}

int range_list_format(char* buf, size_t size, u32 mask) {
    unsigned long word = mask;
    return bitmap_format_list(buf, size, &word, 32);
}

}  // namespace kern
