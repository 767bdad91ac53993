// The least form of the integer-vector tunable handlers: decimal (or 0x hexadecimal, 0 octal)
// numbers separated by white space, each checked against the entry's limits before anything is
// stored, so a bad write changes nothing; signed or unsigned 32-bit elements.
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/user_copy.h"
#include "core/kernel/setting.h"
#include "memory/pages/page_alloc.h"

namespace kern {

namespace {

constexpr size_t text_max = 4095;
constexpr int max_elements = 16;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One number at *p (at most 21 characters with its sign): 0, or -22.
int parse_number(const char** p, const char* end, s64* out) {
    const char* s = *p;
    bool neg = false;
    if (s < end && *s == '-' && s + 1 < end) neg = true, s++;
    if (s >= end || *s < '0' || *s > '9') return -einval;
    u32 base = 10;
    if (*s == '0' && s + 1 < end && (s[1] == 'x' || s[1] == 'X')) base = 16, s += 2;
    else if (*s == '0') base = 8;
    u64 v = 0;
    const char* digits = s;
    for (; s < end; s++) {
        char c = *s;
        u32 d = c >= '0' && c <= '9' ? u32(c - '0') : c >= 'a' && c <= 'f' ? u32(c - 'a' + 10)
              : c >= 'A' && c <= 'F' ? u32(c - 'A' + 10) : 99;
        if (d >= base) break;
        v = v * base + d;
        if (v > 0xffffffffull) return -einval;
    }
    if (s == digits && base == 16) return -einval;
    if (s - *p > 21 || (s < end && !is_space(*s))) return -einval;
    *out = neg ? -s64(v) : s64(v);
    *p = s;
    return 0;
}

// Parses every element before storing any: a bad write changes nothing. Signed elements out
// of their limits fail the write; unsigned ones that are negative or out of their limits are
// skipped and keep their value.
int parse_all(setting_entry* e, char* text, void* buffer, size_t len, s32* values, int n, bool bounded,
              bool is_unsigned, size_t* length) {
    if (copy_from_user_space(text, buffer, u32(len))) return -efault;
    const char* p = text;
    const char* end = text + len;
    s32 parsed[max_elements];
    bool skip[max_elements];
    int count = 0;
    while (count < n) {
        while (p < end && is_space(*p)) p++;
        if (p >= end) break;
        s64 v;
        if (parse_number(&p, end, &v)) return -einval;
        skip[count] = false;
        if (is_unsigned) {
            const auto* lo = static_cast<const u32*>(e->extra1);
            const auto* hi = static_cast<const u32*>(e->extra2);
            skip[count] = v < 0 || (bounded && ((lo && u64(v) < *lo) || (hi && u64(v) > *hi)));
        } else {
            if (v < -0x80000000ll || v > 0x7fffffffll) return -einval;
            if (bounded && ((e->extra1 && v < *static_cast<const s32*>(e->extra1)) ||
                            (e->extra2 && v > *static_cast<const s32*>(e->extra2))))
                return -einval;
        }
        parsed[count++] = s32(u32(v));
    }
    while (p < end && is_space(*p)) p++;
    if (!count) return -einval;
    for (int i = 0; i < count; i++)
        if (!skip[i]) values[i] = parsed[i];
    *length = size_t(p - text);
    return 0;
}

int int_vector(setting_entry* e, int write, void* buffer, size_t* length, u64* position, bool bounded,
               bool is_unsigned = false) {
    int n = e->max_length / 4;
    if (!e->data || n <= 0 || !*length || (!write && *position)) {
        *length = 0;
        return 0;
    }
    if (n > max_elements) n = max_elements;
    auto* values = static_cast<s32*>(e->data);
    if (write) {
        size_t len = *length < text_max ? *length : text_max;
        // A page for the text: kernel stacks are too small for it.
        char* text = static_cast<char*>(pages_get_free_address(alloc_kernel, 0));
        if (!text) return -enomem;
        int r = parse_all(e, text, buffer, len, values, n, bounded, is_unsigned, length);
        pages_free_by_address(text, 0);
        if (!r) *position += *length;
        return r;
    }
    char text[256];
    size_t used = 0;
    for (int i = 0; i < n && used < sizeof text; i++) {
        int w = is_unsigned ? snprintf(text + used, sizeof text - used, i ? "\t%u" : "%u", u32(values[i]))
                            : snprintf(text + used, sizeof text - used, i ? "\t%d" : "%d", values[i]);
        if (w < 0) break;
        used += size_t(w);
    }
    if (used < sizeof text - 1) text[used++] = '\n';
    if (used > *length) used = *length;
    if (copy_to_user_space(buffer, text, u32(used))) return -efault;
    *length = used;
    *position += used;
    return 0;
}

}  // namespace

int setting_int_vector(setting_entry* e, int write, void* buffer, size_t* length, u64* position) {
    return int_vector(e, write, buffer, length, position, false);
}

int setting_int_vector_minmax(setting_entry* e, int write, void* buffer, size_t* length, u64* position) {
    return int_vector(e, write, buffer, length, position, true);
}

int setting_ulong_vector_minmax(setting_entry* e, int write, void* buffer, size_t* length, u64* position) {
    return int_vector(e, write, buffer, length, position, true, true);
}

}  // namespace kern
