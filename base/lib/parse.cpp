// Number parsing. Every routine runs through scan_number, which reads the digits in full
// before deciding, so an overflow is always reported and never folded into a wrong value.
#include "base/lib/parse.h"

#include <climits>

#include "base/lib/string.h"
#include "base/user_copy.h"

namespace kern {

namespace {

struct scanned {
    u64 value;
    bool overflow;
    const char* end;  // first character after the digits
};

// Settles the base and skips its prefix; false for an unusable base.
bool take_base(const char*& s, unsigned& base) {
    if (base != 0 && (base < 2 || base > 16)) return false;
    bool has_0x = s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && hex_digit_value(s[2]) >= 0;
    if (base == 0) {
        if (has_0x) base = 16;
        else base = s[0] == '0' ? 8 : 10;
    }
    if (base == 16 && has_0x) s += 2;
    return true;
}

// Reads digits of base; end == s when there were none.
scanned scan_digits(const char* s, unsigned base) {
    scanned r{0, false, s};
    for (;; r.end++) {
        int d = hex_digit_value(*r.end);
        if (d < 0 || unsigned(d) >= base) break;
        if (r.value > (UINT64_MAX - unsigned(d)) / base) r.overflow = true;
        r.value = r.value * base + unsigned(d);
    }
    return r;
}

// The strict form: optional sign (when allowed), digits, optional newline, end.
int scan_number(const char* s, unsigned base, bool allow_minus, u64* mag, bool* negative) {
    *negative = false;
    if (*s == '+') s++;
    else if (*s == '-' && allow_minus) {
        *negative = true;
        s++;
    }
    if (!take_base(s, base)) return -einval;
    scanned r = scan_digits(s, base);
    if (r.end == s) return -einval;
    if (*r.end == '\n') r.end++;
    if (*r.end) return -einval;
    if (r.overflow) return -erange;
    *mag = r.value;
    return 0;
}

int parse_unsigned(const char* s, unsigned base, u64 max, u64* res) {
    u64 v;
    bool neg;
    int err = scan_number(s, base, false, &v, &neg);
    if (err) return err;
    if (v > max) return -erange;
    *res = v;
    return 0;
}

int parse_signed(const char* s, unsigned base, s64 min, s64 max, s64* res) {
    u64 v;
    bool neg;
    int err = scan_number(s, base, true, &v, &neg);
    if (err) return err;
    // Compare magnitudes: -min is max + 1 for two's complement limits.
    if (neg ? v > u64(max) + 1 || (v && u64(0) - v < u64(min)) : v > u64(max)) return -erange;
    *res = neg ? s64(u64(0) - v) : s64(v);
    return 0;
}

}  // namespace

int parse_uint64(const char* s, unsigned base, u64* res) { return parse_unsigned(s, base, UINT64_MAX, res); }

int parse_long(const char* s, unsigned base, unsigned long* res) {
    u64 v;
    int err = parse_unsigned(s, base, ULONG_MAX, &v);
    if (!err) *res = static_cast<unsigned long>(v);
    return err;
}

int parse_uint32(const char* s, unsigned base, u32* res) {
    u64 v;
    int err = parse_unsigned(s, base, UINT32_MAX, &v);
    if (!err) *res = u32(v);
    return err;
}

int parse_signed_long(const char* s, unsigned base, long* res) {
    s64 v;
    int err = parse_signed(s, base, LONG_MIN, LONG_MAX, &v);
    if (!err) *res = long(v);
    return err;
}

int parse_int32(const char* s, unsigned base, s32* res) {
    s64 v;
    int err = parse_signed(s, base, INT32_MIN, INT32_MAX, &v);
    if (!err) *res = s32(v);
    return err;
}

int parse_uint_from_user(const char* user_text, size_t count, unsigned base, u32* res) {
    char buf[24];
    // Longer text is refused rather than cut: a cut number would parse to a wrong value.
    if (count >= sizeof buf) return -einval;
    if (copy_from_user_space(buf, user_text, u32(count))) return -efault;
    buf[count] = 0;
    return parse_uint32(buf, base, res);
}

int parse_size_suffix(const char* s, u64* res, const char** end) {
    const char* p = s;
    unsigned base = 0;
    take_base(p, base);
    scanned r = scan_digits(p, base);
    if (r.end == p) return -einval;
    unsigned shift = 0;
    switch (*r.end) {
    case 'K': case 'k': shift = 10; break;
    case 'M': case 'm': shift = 20; break;
    case 'G': case 'g': shift = 30; break;
    default: break;
    }
    if (shift) r.end++;
    if (r.overflow || (shift && (r.value >> (64 - shift)) != 0)) return -erange;
    *res = r.value << shift;
    if (end) *end = r.end;
    return 0;
}

unsigned long long strtoull(const char* s, char** end, unsigned base) {
    const char* p = skip_blanks(s);
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    scanned r{0, false, p};
    if (take_base(p, base)) r = scan_digits(p, base);
    if (r.end == p) {
        if (end) *end = const_cast<char*>(s);
        return 0;
    }
    if (end) *end = const_cast<char*>(r.end);
    if (r.overflow) return ULLONG_MAX;
    return neg ? u64(0) - r.value : r.value;
}

unsigned long strtoul(const char* s, char** end, unsigned base) {
    const char* p = skip_blanks(s);
    bool neg = *p == '-';
    unsigned long long v = strtoull(s, end, base);
    unsigned long long mag = neg ? u64(0) - v : v;
    if (v == ULLONG_MAX || mag > ULONG_MAX) return ULONG_MAX;
    return static_cast<unsigned long>(v);
}

}  // namespace kern
