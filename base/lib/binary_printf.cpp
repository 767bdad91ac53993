// Both halves walk the format with the same conversion scanner, so what one packs the other
// takes back word for word; the formatting side hands each conversion with its value to
// snprintf, so the two never disagree on how a number looks.
#include "base/lib/binary_printf.h"

#include "base/lib/format.h"
#include "base/lib/string.h"

namespace kern {

namespace {

// word is one packed 32-bit slot and dword two; literal and none take no slots, which is why both
// halves can skip them without touching the arguments.
enum class arg_kind { none, word, dword, string, pointer, literal };

struct conv_spec {
    const char* start;     // the '%'
    const char* end;       // one past the conversion letter
    bool star_width;
    bool star_precision;
    arg_kind kind;
};

// Scans one conversion at p (a '%'); kind none for "%n" and a lone '%' at the end.
conv_spec scan(const char* p) {
    // For "%-8.*llx" the scan ends with star_precision set, longs at 2, kind dword and end just
    // past the 'x'.
    conv_spec c{p, p + 1, false, false, arg_kind::none};
    const char* q = p + 1;
    while (*q == '-' || *q == '+' || *q == ' ' || *q == '#' || *q == '0') q++;
    if (*q == '*') {
        c.star_width = true;
        q++;
    } else {
        while (*q >= '0' && *q <= '9') q++;
    }
    if (*q == '.') {
        q++;
        if (*q == '*') {
            c.star_precision = true;
            q++;
        } else {
            while (*q >= '0' && *q <= '9') q++;
        }
    }
    // A single 'l' still means one 32-bit word here; two of them, or one of L, q and j, make the
    // value 64-bit. So "%lu" is a word and "%llu" a dword.
    int longs = 0;
    for (;; q++) {
        if (*q == 'h' || *q == 'z' || *q == 't') continue;
        if (*q == 'l') {
            longs++;
            continue;
        }
        if (*q == 'L' || *q == 'q' || *q == 'j') {
            longs = 2;
            continue;
        }
        break;
    }
    switch (*q) {
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'o':
        c.kind = longs >= 2 ? arg_kind::dword : arg_kind::word;
        break;
    case 'c':
        c.kind = arg_kind::word;
        break;
    case 's':
        c.kind = arg_kind::string;
        break;
    case 'p':
        c.kind = arg_kind::pointer;
        break;
    case '%':
        c.kind = arg_kind::literal;
        break;
    case '\0':
        // The end stays on the terminator rather than past it, so the callers' loops see it and
        // stop.
        c.end = q;
        return c;
    default:
        break;   // %n and unknown letters take nothing
    }
    c.end = q + 1;
    return c;
}

// Bounded writer that keeps counting after the words run out, so the caller learns the full size
// needed from one call.
struct packer {
    u32* words;
    u32 max;
    u32 used;
    void put(u32 w) {
        if (used < max) words[used] = w;
        used++;
    }
};

}  // namespace

u32 binary_printf_pack(u32* words, u32 max_words, const char* fmt, va_list ap) {
    packer pk{words, max_words, 0};
    for (const char* p = fmt; *p;) {
        if (*p != '%') {
            p++;
            continue;
        }
        conv_spec c = scan(p);
        p = c.end;
        // Skipped before the stars are looked at: binary_printf_format leaves these conversions at
        // the same point, so neither side takes a word for them.
        if (c.kind == arg_kind::literal || c.kind == arg_kind::none) continue;
        // Stars go first, width before precision, because that is the order in which a printf call
        // passes them ahead of the value.
        if (c.star_width) pk.put(u32(va_arg(ap, int)));
        if (c.star_precision) pk.put(u32(va_arg(ap, int)));
        switch (c.kind) {
        case arg_kind::word:
            pk.put(va_arg(ap, u32));
            break;
        case arg_kind::dword: {
            u64 v = va_arg(ap, u64);
            pk.put(u32(v));
            pk.put(u32(v >> 32));
            break;
        }
        case arg_kind::pointer:
            pk.put(u32(uptr(va_arg(ap, void*))));
            break;
        case arg_kind::string: {
            // The text itself is stored, not its address, so formatting later does not depend on
            // the string still being there.
            const char* s = va_arg(ap, const char*);
            if (!s) s = "(null)";
            u32 n = u32(strlen(s)) + 1;
            for (u32 i = 0; i < n; i += 4) {
                // Starting from zero pads the last word with zero bytes. "abcd" needs 5 bytes with
                // its terminator: one full word, then one holding the terminator and three padding
                // bytes.
                u32 w = 0;
                u32 k = n - i < 4 ? n - i : 4;
                memcpy(&w, s + i, k);
                pk.put(w);
            }
            break;
        }
        default:
            break;
        }
    }
    return pk.used;
}

u32 binary_printf_pack_args(u32* words, u32 max_words, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    u32 n = binary_printf_pack(words, max_words, fmt, ap);
    va_end(ap);
    return n;
}

namespace {

// Output position shared by literal text and conversions. length counts what the whole result
// would need, so it may pass size; add writes only while a byte remains for the terminator.
struct sink {
    char* buf;
    size_t size;
    size_t length;
    void add(const char* s, size_t n) {
        for (size_t i = 0; i < n; i++) {
            if (length + 1 < size) buf[length] = s[i];
            length++;
        }
    }
};

}  // namespace

int binary_printf_format(char* buf, size_t size, const char* fmt, const u32* words, u32 word_count) {
    sink out{buf, size, 0};
    u32 at = 0;
    // Running out of words yields zeros instead of reading past the record.
    auto take = [&]() -> u32 { return at < word_count ? words[at++] : 0; };
    char piece[48];
    for (const char* p = fmt; *p;) {
        if (*p != '%') {
            const char* q = p;
            while (*q && *q != '%') q++;
            out.add(p, size_t(q - p));
            p = q;
            continue;
        }
        conv_spec c = scan(p);
        p = c.end;
        size_t spec_len = size_t(c.end - c.start);
        if (c.kind == arg_kind::literal) {
            out.add("%", 1);
            continue;
        }
        if (c.kind == arg_kind::none) {
            // A lone '%' at the end prints as written; %n prints nothing.
            if (!*c.end && c.end == c.start + 1) out.add("%", 1);
            continue;
        }
        if (spec_len >= sizeof piece) continue;   // no real conversion is this long
        // snprintf needs a terminated format holding just this conversion, so it is cut out of fmt
        // into piece.
        memcpy(piece, c.start, spec_len);
        piece[spec_len] = 0;
        int star[2] = {0, 0};
        int stars = 0;
        if (c.star_width) star[stars++] = int(take());
        if (c.star_precision) star[stars++] = int(take());
        // Each conversion is printed straight into the output where it goes.
        auto emit = [&](auto value) {
            // Once the output is full, snprintf gets a null buffer of size 0 and only reports the
            // length. With size 8 and length 5 it gets 3 bytes: two characters and a terminator,
            // which the next piece overwrites.
            char* at_out = buf && out.length < size ? buf + out.length : nullptr;
            size_t left = at_out ? size - out.length : 0;
            int n;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
            // value keeps the type it was emitted with (u32, u64, pointer or string), so the
            // variadic call passes as many bytes as the conversion in piece reads.
            if (stars == 2) n = snprintf(at_out, left, piece, star[0], star[1], value);
            else if (stars == 1) n = snprintf(at_out, left, piece, star[0], value);
            else n = snprintf(at_out, left, piece, value);
#pragma GCC diagnostic pop
            if (n > 0) out.length += size_t(n);
        };
        switch (c.kind) {
        case arg_kind::word:
            emit(take());
            break;
        case arg_kind::dword: {
            // Two separate statements fix the order of the takes: the packer put the low half
            // first.
            u64 lo = take();
            u64 hi = take();
            emit(lo | hi << 32);
            break;
        }
        case arg_kind::pointer:
            emit(reinterpret_cast<void*>(uptr(take())));
            break;
        case arg_kind::string: {
            // The packed text runs up to its terminator inside the words left; a text
            // without one (a damaged record) prints nothing.
            const char* s = reinterpret_cast<const char*>(words + at);
            u32 room = at < word_count ? (word_count - at) * 4 : 0;
            u32 len = u32(strnlen(s, room));
            // No terminator within the room, or no words left at all (room 0). Moving to the end
            // makes later conversions read zeros rather than pieces of this text.
            if (len == room) {
                at = word_count;
                break;
            }
            // Rounds text plus terminator up to whole words, matching the packer: length 4 gives
            // (4 + 1 + 3) / 4 = 2 words, length 3 gives 1.
            at += (len + 1 + 3) / 4;
            emit(s);
            break;
        }
        default:
            break;
        }
    }
    // Cut output gets its terminator in the last byte; the return value is still the untruncated
    // length, and size 0 writes nothing.
    if (size) buf[out.length < size ? out.length : size - 1] = 0;
    return int(out.length);
}

}  // namespace kern
