// printf-style formatting and scanf-style scanning for the integer, character, string and
// pointer conversions. Floating point has no place in the kernel and is not supported.
#include "base/lib/format.h"

#include <climits>

#include "base/lib/string.h"

namespace kern {

namespace {

// Output cursor: counts every character, stores those that fit before the terminator's slot.
struct sink {
    char* buf;
    size_t size;
    // Runs on past size when the text is cut, because the final value is the length vsnprintf
    // reports.
    size_t pos;

    void put(char c) {
        // Written as pos + 1 < size, not pos < size - 1, so that a size of 0 cannot wrap and
        // stores nothing.
        if (pos + 1 < size) buf[pos] = c;
        pos++;
    }
    // A count of zero or less writes nothing, so callers pass their padding without testing it.
    void repeat(char c, int n) {
        while (n-- > 0) put(c);
    }
    void write(const char* s, size_t n) {
        while (n--) put(*s++);
    }
};

enum : u32 {
    flag_left = 1,
    flag_plus = 2,
    flag_space = 4,
    flag_alt = 8,
    flag_zero = 16,
};

// The argument width a conversion asks for. Formatting and scanning share it; 'L' and 'q' are
// folded into ll.
enum class length { none, hh, h, l, ll, z, t, j };

// What was parsed between '%' and the conversion letter. Precision needs a value for "none given"
// because an explicit 0 changes the output.
struct conversion {
    u32 flags = 0;
    int width = 0;
    int precision = -1;  // -1: none given
};

// The digits of v in base, least significant first; returns the count.
int digits_of(u64 v, unsigned base, bool upper, char* out) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    int n = 0;
    if (v <= UINT32_MAX) {  // the common case avoids 64-bit division
        u32 w = u32(v);
        // The test comes after the first digit, so a value of 0 still yields "0".
        do {
            out[n++] = set[w % base];
            w /= base;
        } while (w);
        return n;
    }
    do {
        out[n++] = set[v % base];
        v /= base;
    } while (v);
    return n;
}

// Builds a number from blanks, prefix, zeros and digits. "%+08d" with 42 has prefix "+", two
// digits and a pad of 5, which zero_pad places after the sign: "+0000042".
void format_integer(sink& o, const conversion& sp, u64 magnitude, bool negative, unsigned base, bool upper,
                    bool is_signed, bool is_pointer) {
    // The longest case is a 64-bit value in octal, 22 digits.
    char digits[24];
    int ndigits = 0;
    // Precision 0 with value 0 prints no digits at all.
    if (magnitude != 0 || sp.precision != 0) ndigits = digits_of(magnitude, base, upper, digits);

    // Two slots are enough: callers set is_signed only for base 10, so a sign and "0x" never meet.
    char prefix[2];
    int nprefix = 0;
    if (negative)
        prefix[nprefix++] = '-';
    else if (is_signed && (sp.flags & flag_plus))
        prefix[nprefix++] = '+';
    else if (is_signed && (sp.flags & flag_space))
        prefix[nprefix++] = ' ';

    // "%#x" of 0 prints a bare "0"; only pointers would keep the "0x" for a zero value.
    if (base == 16 && (sp.flags & flag_alt) && (magnitude != 0 || is_pointer)) {
        prefix[nprefix++] = '0';
        prefix[nprefix++] = upper ? 'X' : 'x';
    }

    // Precision is a minimum digit count: "%.5d" of 42 adds three zeros.
    int zeros = sp.precision > ndigits ? sp.precision - ndigits : 0;
    // The alternate octal form makes sure the first digit is a zero.
    if (base == 8 && (sp.flags & flag_alt) && zeros == 0 && (ndigits == 0 || digits[ndigits - 1] != '0'))
        zeros = 1;

    int len = nprefix + zeros + ndigits;
    int pad = sp.width > len ? sp.width - len : 0;
    // '-' or an explicit precision cancels the '0' flag: "%08.3d" of 5 gives five blanks and then
    // "005".
    bool zero_pad = (sp.flags & flag_zero) && !(sp.flags & flag_left) && sp.precision < 0;

    if (!(sp.flags & flag_left) && !zero_pad) o.repeat(' ', pad);
    o.write(prefix, size_t(nprefix));
    if (zero_pad) o.repeat('0', pad);
    o.repeat('0', zeros);
    while (ndigits) o.put(digits[--ndigits]);
    if (sp.flags & flag_left) o.repeat(' ', pad);
}

// The caller has already measured and cut the text, so s needs no terminator. Padding is blanks
// even when the '0' flag is given.
void format_text(sink& o, const conversion& sp, const char* s, size_t len) {
    int pad = sp.width > int(len) ? sp.width - int(len) : 0;
    if (!(sp.flags & flag_left)) o.repeat(' ', pad);
    o.write(s, len);
    if (sp.flags & flag_left) o.repeat(' ', pad);
}

// Moves the caller's pointer to the first character that is not a digit. With no digits it returns
// 0, which serves as "no width" and makes "%.d" mean precision 0.
int read_decimal(const char*& p) {
    int v = 0;
    while (is_digit(*p)) {
        if (v < INT_MAX / 10) v = v * 10 + (*p - '0');
        else v = INT_MAX;  // absurd widths saturate rather than overflow
        p++;
    }
    return v;
}

}  // namespace

// Reads each conversion in the fixed order flags, width, precision, length, letter, and sends all
// output through the sink. Each argument must be taken from ap with the type its length names, or
// the later ones are read from the wrong place.
int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) {
    sink o{buf, size, 0};
    for (const char* p = fmt; *p; p++) {
        if (*p != '%') {
            o.put(*p);
            continue;
        }
        // Kept so that an unknown or unfinished conversion can be echoed from its '%'.
        const char* start = p++;
        conversion sp;
        // Flags may come in any order and repeat. A leading '0' is consumed here, so "%08d" reads
        // as the zero flag and width 8.
        for (;; p++) {
            if (*p == '-') sp.flags |= flag_left;
            else if (*p == '+') sp.flags |= flag_plus;
            else if (*p == ' ') sp.flags |= flag_space;
            else if (*p == '#') sp.flags |= flag_alt;
            else if (*p == '0') sp.flags |= flag_zero;
            else break;
        }
        if (*p == '*') {
            int w = va_arg(ap, int);
            if (w < 0) {
                sp.flags |= flag_left;
                // -INT_MIN does not fit an int, so that one value becomes INT_MAX.
                w = w == INT_MIN ? INT_MAX : -w;
            }
            sp.width = w;
            p++;
        } else {
            sp.width = read_decimal(p);
        }
        if (*p == '.') {
            p++;
            if (*p == '*') {
                int pr = va_arg(ap, int);
                // A negative '*' precision counts as none given.
                sp.precision = pr < 0 ? -1 : pr;
                p++;
            } else {
                sp.precision = read_decimal(p);
            }
        }
        length len = length::none;
        switch (*p) {
        case 'h':
            // The comma expression steps over the first 'h' and the p++ below over the second.
            // Reading p[1] is fine because *p is not the terminator.
            len = p[1] == 'h' ? (p++, length::hh) : length::h;
            p++;
            break;
        case 'l':
            len = p[1] == 'l' ? (p++, length::ll) : length::l;
            p++;
            break;
        case 'q':
        case 'L':
            len = length::ll;
            p++;
            break;
        case 'z':
            len = length::z;
            p++;
            break;
        case 't':
            len = length::t;
            p++;
            break;
        case 'j':
            len = length::j;
            p++;
            break;
        default:
            break;
        }

        char conv = *p;
        switch (conv) {
        case 'd':
        case 'i': {
            s64 v;
            switch (len) {
            // Variable arguments narrower than int arrive promoted, so the cast cuts them back:
            // "%hhd" with 300 prints 44.
            case length::hh: v = static_cast<signed char>(va_arg(ap, int)); break;
            case length::h: v = static_cast<short>(va_arg(ap, int)); break;
            case length::l: v = va_arg(ap, long); break;
            case length::ll: v = va_arg(ap, long long); break;
            case length::z: v = va_arg(ap, ptrdiff_t); break;  // the signed type of size_t's width
            case length::t: v = va_arg(ap, ptrdiff_t); break;
            case length::j: v = va_arg(ap, intmax_t); break;
            default: v = va_arg(ap, int); break;
            }
            // Negate in unsigned arithmetic so the most negative value is exact.
            u64 mag = v < 0 ? u64(0) - u64(v) : u64(v);
            format_integer(o, sp, mag, v < 0, 10, false, true, false);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            u64 v;
            switch (len) {
            case length::hh: v = static_cast<unsigned char>(va_arg(ap, unsigned)); break;
            case length::h: v = static_cast<unsigned short>(va_arg(ap, unsigned)); break;
            case length::l: v = va_arg(ap, unsigned long); break;
            case length::ll: v = va_arg(ap, unsigned long long); break;
            case length::z: v = va_arg(ap, size_t); break;
            // Going through uptr keeps a negative difference at pointer width instead of
            // sign-extending it to 64 bits.
            case length::t: v = static_cast<uptr>(va_arg(ap, ptrdiff_t)); break;
            case length::j: v = va_arg(ap, uintmax_t); break;
            default: v = va_arg(ap, unsigned); break;
            }
            unsigned base = conv == 'u' ? 10 : conv == 'o' ? 8 : 16;
            format_integer(o, sp, v, false, base, conv == 'X', false, false);
            break;
        }
        case 'p': {
            void* v = va_arg(ap, void*);
            if (!v) {
                // Width and '-' still apply to "(nil)", which is laid out as text.
                conversion s2 = sp;
                s2.precision = -1;
                format_text(o, s2, "(nil)", 5);
            } else {
                conversion s2 = sp;
                s2.flags |= flag_alt;
                format_integer(o, s2, uptr(v), false, 16, false, false, true);
            }
            break;
        }
        case 'c': {
            // Passed with an explicit length of 1, so a zero character is output and counted like
            // any other.
            char c = static_cast<char>(va_arg(ap, int));
            format_text(o, sp, &c, 1);
            break;
        }
        case 's': {
            const char* s = va_arg(ap, const char*);
            if (!s) {
                // A null string prints "(null)", or nothing when the precision cannot hold it.
                s = sp.precision < 0 || sp.precision >= 6 ? "(null)" : "";
            }
            // With a precision, strnlen stops at that many bytes, so "%.4s" can print a four-byte
            // array that has no terminator.
            size_t n = sp.precision < 0 ? strlen(s) : strnlen(s, size_t(sp.precision));
            format_text(o, sp, s, n);
            break;
        }
        case '%':
            o.put('%');
            break;
        case 'n':
            // Writing through an argument pointer turns any format-string mistake into a memory
            // write; the argument is consumed and nothing is stored.
            (void)va_arg(ap, void*);
            break;
        case '\0':
            // A lone '%' at the end: print what was there and stop.
            o.write(start, size_t(p - start));
            // Steps back so that the loop's p++ lands on the terminator and ends the loop, not one
            // past it.
            p--;
            break;
        default:
            // Unknown conversion: printed as written.
            o.write(start, size_t(p - start + 1));
            break;
        }
    }
    // Ends the text where it stopped or, when cut, in the last slot: size 4 and "abcdef" leave
    // "abc" and a result of 6.
    if (size) buf[o.pos < size ? o.pos : size - 1] = 0;
    // The count is a size_t, so it is clamped to what the int result can hold.
    return o.pos > size_t(INT_MAX) ? INT_MAX : int(o.pos);
}

int snprintf(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int sprintf(char* buf, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The caller vouches for the room; bound the size so position arithmetic cannot wrap.
    int n = vsnprintf(buf, size_t(INT_MAX), fmt, ap);
    va_end(ap);
    return n;
}

namespace {

// Reads an integer of up to `width` characters (0: unbounded) in base (0: detect 0x/0) and
// converts it as the strto* family does: an out-of-range value gives the limit of the type
// the length asks for (32 bits unless ll/j). Returns false if no digit was read.
bool scan_integer(const char*& s, int width, unsigned base, bool is_signed, bool wide, u64& out) {
    // Works on a copy; s moves only on success, so a failed scan leaves the caller's position
    // alone.
    const char* p = s;
    size_t left = width > 0 ? size_t(width) : SIZE_MAX;
    bool negative = false;
    // The sign uses up one character of the width.
    if (left && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        p++, left--;
    }
    // A "0x" is taken whole (as the C library does); with no hex digit after it, the 0 is
    // the number.
    bool prefix_zero = false;
    // left >= 2 makes the prefix obey the width: "%1x" on "0x1f" reads just the 0.
    if ((base == 0 || base == 16) && left >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2, left -= 2;
        base = 16;
        prefix_zero = true;
    } else if (base == 0) {
        // The leading 0 is not skipped; it counts as the first octal digit, so a plain "0" is a
        // valid number.
        base = p[0] == '0' ? 8 : 10;
    }
    u64 v = 0;
    bool overflow = false;
    const char* digits = p;
    while (left) {
        int d = hex_digit_value(*p);
        if (d < 0 || unsigned(d) >= base) break;
        // Checked before multiplying, since v may wrap afterwards. The loop goes on so that the
        // remaining digits are consumed too, and the flag decides the result.
        if (v > (UINT64_MAX - unsigned(d)) / base) overflow = true;
        v = v * base + unsigned(d);
        p++, left--;
    }
    if (p == digits && !prefix_zero) return false;
    s = p;
    u64 umax = wide ? UINT64_MAX : UINT32_MAX;
    // Half the unsigned range: 0x7fffffff for 32 bits. The negative side reaches one further,
    // hence smax + 1 below.
    u64 smax = umax >> 1;
    if (is_signed) {
        // "-3000000000" at 32 bits exceeds smax + 1 and becomes -2147483648.
        if (negative) out = overflow || v > smax + 1 ? u64(0) - (smax + 1) : u64(0) - v;
        else out = overflow || v > smax ? smax : v;
    } else {
        // A negated value wraps as in C: "-1" gives all ones, which store_integer cuts to the
        // target's width.
        out = overflow || v > umax ? umax : negative ? u64(0) - v : v;
    }
    return true;
}

// Writes exactly as many bytes as the length names, so the argument must point to an object of
// that size. Unsigned types serve signed targets too, as the bits are the same.
void store_integer(void* dst, length len, u64 v) {
    switch (len) {
    case length::hh: *static_cast<unsigned char*>(dst) = static_cast<unsigned char>(v); break;
    case length::h: *static_cast<unsigned short*>(dst) = static_cast<unsigned short>(v); break;
    case length::l: *static_cast<unsigned long*>(dst) = static_cast<unsigned long>(v); break;
    case length::ll:
    case length::j: *static_cast<unsigned long long*>(dst) = v; break;
    case length::z:
    case length::t: *static_cast<size_t*>(dst) = static_cast<size_t>(v); break;
    default: *static_cast<unsigned*>(dst) = static_cast<unsigned>(v); break;
    }
}

}  // namespace

// Walks format and input together and returns the number of stored conversions. A mismatch ends
// the scan with the count so far; input that ends before anything was stored gives -1.
int vsscanf(const char* str, const char* fmt, va_list ap) {
    const char* s = str;
    int assigned = 0;
    for (const char* f = fmt; *f; f++) {
        // Blanks in the format match any run of blanks in the input, including none.
        if (is_blank(*f)) {
            s = skip_blanks(s);
            continue;
        }
        // Ordinary characters must match exactly. "%%" is handled here too, but skips blanks in
        // the input first.
        if (*f != '%' || f[1] == '%') {
            if (*f == '%') {
                f++;
                s = skip_blanks(s);
            }
            if (*s != *f) return !*s && assigned == 0 ? -1 : assigned;
            s++;
            continue;
        }
        f++;
        bool suppress = false;
        if (*f == '*') {
            suppress = true;
            f++;
        }
        // 0 means no width was given; each conversion below supplies its own default.
        int width = read_decimal(f);
        length len = length::none;
        if (*f == 'h') len = f[1] == 'h' ? (f++, length::hh) : length::h;
        else if (*f == 'l') len = f[1] == 'l' ? (f++, length::ll) : length::l;
        else if (*f == 'L' || *f == 'q') len = length::ll;
        else if (*f == 'z') len = length::z;
        else if (*f == 't') len = length::t;
        else if (*f == 'j') len = length::j;
        if (len != length::none) f++;

        char conv = *f;
        if (!conv) break;
        if (conv == 'n') {
            // Stores the characters consumed so far without raising the count. It comes before the
            // end-of-input test, so "%d%n" works when the number ends the string.
            if (!suppress) store_integer(va_arg(ap, void*), len, u64(s - str));
            continue;
        }
        // 'c' takes blanks as data, so it alone does not skip them.
        if (conv != 'c') s = skip_blanks(s);
        // Input that ends before a conversion is an input failure: -1 if nothing was stored.
        if (!*s) return assigned ? assigned : -1;

        switch (conv) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            // Base 0 lets "%i" choose from the prefix: "0x1f" is 31, "017" is 15.
            unsigned base = conv == 'i' ? 0 : (conv == 'x' || conv == 'X') ? 16 : conv == 'o' ? 8 : 10;
            u64 v;
            bool wide = len == length::ll || len == length::j;
            if (!scan_integer(s, width, base, conv == 'd' || conv == 'i', wide, v)) return assigned;
            if (!suppress) {
                store_integer(va_arg(ap, void*), len, v);
                assigned++;
            }
            break;
        }
        case 's': {
            // A suppressed conversion has no argument, so ap is left untouched to keep later ones
            // in step.
            char* d = suppress ? nullptr : va_arg(ap, char*);
            // The width does not count the terminator: "%7s" can store eight bytes.
            size_t left = width > 0 ? size_t(width) : SIZE_MAX;
            while (*s && !is_blank(*s) && left--) {
                if (d) *d++ = *s;
                s++;
            }
            if (d) {
                *d = 0;
                assigned++;
            }
            break;
        }
        case 'c': {
            char* d = suppress ? nullptr : va_arg(ap, char*);
            // Takes exactly this many characters and adds no terminator.
            int n = width > 0 ? width : 1;
            for (int i = 0; i < n; i++) {
                // If the input runs out midway, the characters already stored stay in the buffer
                // but the conversion is not counted.
                if (!*s) return assigned ? assigned : -1;
                if (d) *d++ = *s;
                s++;
            }
            if (d) assigned++;
            break;
        }
        default:
            return assigned;  // unsupported conversion: stop as a matching failure
        }
    }
    return assigned;
}

int sscanf(const char* str, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsscanf(str, fmt, ap);
    va_end(ap);
    return n;
}

}  // namespace kern
