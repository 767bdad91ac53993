// The tunable value handlers: vectors of decimal (or 0x hexadecimal, 0 octal) numbers
// separated by white space, with limits and unit conversions, and strings. Every written
// element is parsed and converted before any is stored, so a bad write changes nothing; a
// number that does not fit its element is refused rather than wrapped.
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "core/kernel/setting.h"
#include "core/process/time_convert.h"
#include "memory/pages/page_alloc.h"

namespace kern {

namespace {

constexpr size_t text_max = 4095;
constexpr int max_elements = 64;
constexpr u64 hz = 100;
const char vector_separators[] = " \t\n";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int signed_fits(bool neg, u64 mag, s64* out) {
    if (mag > (neg ? 0x80000000ull : 0x7fffffffull)) return 1;
    *out = neg ? -s64(mag) : s64(mag);
    return 0;
}

void plain_shown(s32 v, bool* neg, u64* mag) {
    *neg = v < 0;
    *mag = v < 0 ? u64(-s64(v)) : u64(v);
}

// Copies the user text into a page: the page, or null with *err set.
char* text_in(void* buffer, size_t len, int* err) {
    char* text = static_cast<char*>(pages_get_free_address(alloc_kernel, 0));
    if (!text) {
        *err = -enomem;
        return nullptr;
    }
    if (copy_from_user_space(text, buffer, u32(len))) {
        pages_free_by_address(text, 0);
        *err = -efault;
        return nullptr;
    }
    text[len] = 0;
    return text;
}

int read_out(const char* text, size_t used, void* buffer, size_t* length, u64* position) {
    if (used > *length) used = *length;
    if (copy_to_user_space(buffer, text, u32(used))) return -efault;
    *length = used;
    *position += used;
    return 0;
}

}  // namespace

// Each conversion: a write turns sign and magnitude into the stored element (nonzero when it
// does not fit), a read the stored element into sign and magnitude.
int setting_conv_int(bool* negative, u64* magnitude, s32* stored, int write, const void*) {
    if (!write) {
        plain_shown(*stored, negative, magnitude);
        return 0;
    }
    s64 v;
    if (signed_fits(*negative, *magnitude, &v)) return 1;
    *stored = s32(v);
    return 0;
}

int setting_conv_int_minmax(bool* negative, u64* magnitude, s32* stored, int write, const void* data) {
    if (!write) return setting_conv_int(negative, magnitude, stored, write, data);
    const auto* e = static_cast<const tunable_entry*>(data);
    s64 v;
    if (signed_fits(*negative, *magnitude, &v)) return 1;
    if (e->bound_min && v < *static_cast<const s32*>(e->bound_min)) return 1;
    if (e->bound_max && v > *static_cast<const s32*>(e->bound_max)) return 1;
    *stored = s32(v);
    return 0;
}

int setting_conv_seconds(bool* negative, u64* magnitude, s32* stored, int write, const void*) {
    if (!write) {
        plain_shown(*stored, negative, magnitude);
        *magnitude /= hz;
        return 0;
    }
    if (*magnitude > 0x7fffffffull / hz) return 1;
    *stored = *negative ? -s32(*magnitude * hz) : s32(*magnitude * hz);
    return 0;
}

// Milliseconds and ticks in 64 bits: the largest tick count shows as 21474836470 ms.
int setting_conv_ms(bool* negative, u64* magnitude, s32* stored, int write, const void*) {
    if (!write) {
        plain_shown(*stored, negative, magnitude);
        *magnitude = *magnitude * 1000 / hz;
        return 0;
    }
    u64 ticks = (*magnitude * hz + 999) / 1000;
    if (*magnitude > (u64(1) << 40) || ticks > 0x7fffffffull) return 1;
    *stored = *negative ? -s32(ticks) : s32(ticks);
    return 0;
}

int setting_conv_user_ticks(bool* negative, u64* magnitude, s32* stored, int write, const void*) {
    if (!write) {
        plain_shown(*stored, negative, magnitude);
        *magnitude = ticks_to_user_ticks(u32(*magnitude));
        return 0;
    }
    s64 v;
    if (signed_fits(*negative, *magnitude, &v)) return 1;
    u32 ticks = user_ticks_to_ticks(u32(*magnitude));
    *stored = *negative ? s32(-s64(ticks)) : s32(ticks);
    return 0;
}

void setting_skip_spaces(const char** text, size_t* left) {
    while (*left && is_space(**text)) ++*text, --*left;
}

void setting_put_number(char** out, size_t* room, u64 value, bool negative) {
    char digits[24];
    int n = 0;
    do digits[n++] = char('0' + value % 10), value /= 10;
    while (value);
    if (negative && *room) *(*out)++ = '-', --*room;
    while (n && *room) *(*out)++ = digits[--n], --*room;
}

int setting_int_vector_core(void* data, tunable_entry* e, int write, void* buffer, size_t* length, u64* position,
                            setting_conversion convert, const void* convert_data) {
    int n = e->max_length / 4;
    if (!data || n <= 0 || !*length || (!write && *position)) {
        *length = 0;
        return 0;
    }
    if (!convert) convert = setting_conv_int;
    if (n > max_elements) n = max_elements;
    auto* values = static_cast<s32*>(data);
    if (!write) {
        char text[max_elements * 22 + 2];
        char* at = text;
        size_t room = sizeof text - 1;
        for (int i = 0; i < n; i++) {
            bool neg;
            u64 mag;
            s32 v = __atomic_load_n(&values[i], __ATOMIC_RELAXED);
            convert(&neg, &mag, &v, 0, convert_data);
            if (i) *at++ = '\t', room--;
            setting_put_number(&at, &room, mag, neg);
        }
        *at++ = '\n';
        return read_out(text, size_t(at - text), buffer, length, position);
    }
    size_t len = *length < text_max ? *length : text_max;
    int err = 0;
    char* text = text_in(buffer, len, &err);
    if (!text) return err;
    const char* p = text;
    size_t left = len;
    s32 parsed[max_elements];
    int count = 0;
    while (count < n) {
        setting_skip_spaces(&p, &left);
        if (!left) break;
        u64 mag;
        bool neg;
        if ((err = setting_parse_number(&p, &left, &mag, &neg, vector_separators, nullptr))) break;
        if (convert(&neg, &mag, &parsed[count], 1, convert_data)) {
            err = -einval;
            break;
        }
        count++;
    }
    setting_skip_spaces(&p, &left);
    if (!err && !count) err = -einval;
    if (!err) {
        for (int i = 0; i < count; i++) __atomic_store_n(&values[i], parsed[i], __ATOMIC_RELAXED);
        *length = len - left;
        *position += *length;
    }
    pages_free_by_address(text, 0);
    return err;
}

// Unsigned elements shown as value x divisor / multiplier and stored as value x multiplier /
// divisor, in 64 bits; out-of-limit or negative elements are skipped, oversized ones refused.
int setting_ulong_vector_core(void* data, tunable_entry* e, int write, void* buffer, size_t* length, u64* position,
                              u64 multiplier, u64 divisor) {
    int n = e->max_length / 4;
    if (!data || n <= 0 || !*length || (!write && *position)) {
        *length = 0;
        return 0;
    }
    if (n > max_elements) n = max_elements;
    auto* values = static_cast<u32*>(data);
    if (!write) {
        char text[max_elements * 22 + 2];
        char* at = text;
        size_t room = sizeof text - 1;
        for (int i = 0; i < n; i++) {
            if (i) *at++ = '\t', room--;
            u64 v = u64(__atomic_load_n(&values[i], __ATOMIC_RELAXED)) * divisor / multiplier;
            setting_put_number(&at, &room, v, false);
        }
        *at++ = '\n';
        return read_out(text, size_t(at - text), buffer, length, position);
    }
    size_t len = *length < text_max ? *length : text_max;
    int err = 0;
    char* text = text_in(buffer, len, &err);
    if (!text) return err;
    const char* p = text;
    size_t left = len;
    u32 parsed[max_elements];
    bool skip[max_elements];
    int count = 0;
    const auto* lo = static_cast<const u32*>(e->bound_min);
    const auto* hi = static_cast<const u32*>(e->bound_max);
    while (count < n) {
        setting_skip_spaces(&p, &left);
        if (!left) break;
        u64 mag;
        bool neg;
        if ((err = setting_parse_number(&p, &left, &mag, &neg, vector_separators, nullptr))) break;
        if (mag > 0xffffffffull) {
            err = -einval;
            break;
        }
        u64 v = mag * multiplier / divisor;
        skip[count] = neg || (lo && v < *lo) || (hi && v > *hi);
        parsed[count++] = u32(v);
    }
    setting_skip_spaces(&p, &left);
    if (!err && !count) err = -einval;
    if (!err) {
        for (int i = 0; i < count; i++)
            if (!skip[i]) __atomic_store_n(&values[i], parsed[i], __ATOMIC_RELAXED);
        *length = len - left;
        *position += *length;
    }
    pages_free_by_address(text, 0);
    return err;
}

int setting_parse_number(const char** text, size_t* left, u64* value, bool* negative, const char* terminators,
                         char* terminator) {
    if (!*left) return -einval;
    char buf[22];
    size_t n = *left < 21 ? *left : 21;
    memcpy(buf, *text, n);
    buf[n] = 0;
    const char* s = buf;
    bool neg = false;
    if (*s == '-' && s[1]) neg = true, s++;
    if (*s < '0' || *s > '9') return -einval;
    u32 base = 10;
    if (*s == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, s += 2;
    else if (*s == '0') base = 8;
    const char* digits = s;
    u64 v = 0;
    for (;; s++) {
        char c = *s;
        u32 d = c >= '0' && c <= '9' ? u32(c - '0') : c >= 'a' && c <= 'f' ? u32(c - 'a' + 10)
              : c >= 'A' && c <= 'F' ? u32(c - 'A' + 10) : 99;
        if (d >= base) break;
        if (v > (~u64(0) - d) / base) return -einval;
        v = v * base + d;
    }
    if (s == digits && base == 16) return -einval;
    size_t used = size_t(s - buf);
    if (used >= 21) return -einval;  // no room left to tell where the number ends
    if (used < *left) {
        if (!*s || !strchr(terminators, *s)) return -einval;
        if (terminator) *terminator = *s;
    }
    *value = v;
    *negative = neg;
    *text += used;
    *left -= used;
    return 0;
}

int setting_int_vector(tunable_entry* e, int write, void* buffer, size_t* length, u64* position) {
    return setting_int_vector_core(e->data, e, write, buffer, length, position, nullptr, nullptr);
}

int setting_int_vector_minmax(tunable_entry* e, int write, void* buffer, size_t* length, u64* position) {
    return setting_int_vector_core(e->data, e, write, buffer, length, position, setting_conv_int_minmax, e);
}

int setting_int_vector_minmax_admin(tunable_entry* e, int write, void* buffer, size_t* length, u64* position) {
    if (write && !capability_check(capability_sys_admin)) return -eperm;
    return setting_int_vector_core(e->data, e, write, buffer, length, position, setting_conv_int_minmax, e);
}

int setting_int_vector_seconds(tunable_entry* e, int write, void* buffer, size_t* length, u64* position) {
    return setting_int_vector_core(e->data, e, write, buffer, length, position, setting_conv_seconds, nullptr);
}

int setting_int_vector_ms(tunable_entry* e, int write, void* buffer, size_t* length, u64* position) {
    return setting_int_vector_core(e->data, e, write, buffer, length, position, setting_conv_ms, nullptr);
}

int setting_int_vector_user_ticks(tunable_entry* e, int write, void* buffer, size_t* length, u64* position) {
    return setting_int_vector_core(e->data, e, write, buffer, length, position, setting_conv_user_ticks, nullptr);
}

int setting_ulong_vector_minmax(tunable_entry* e, int write, void* buffer, size_t* length, u64* position) {
    return setting_ulong_vector_core(e->data, e, write, buffer, length, position, 1, 1);
}

int setting_ulong_vector_ms(tunable_entry* e, int write, void* buffer, size_t* length, u64* position) {
    return setting_ulong_vector_core(e->data, e, write, buffer, length, position, hz, 1000);
}

int setting_string(tunable_entry* e, int write, void* buffer, size_t* length, u64* position) {
    if (e->max_length <= 0 || !e->data || !*length) {
        *length = 0;
        return 0;
    }
    char* stored = static_cast<char*>(e->data);
    size_t max = size_t(e->max_length);
    if (write) {
        size_t len = *length < text_max ? *length : text_max;
        int err = 0;
        char* text = text_in(buffer, len, &err);
        if (!text) return err;
        size_t n = 0;
        while (n < len && text[n] && text[n] != '\n') n++;
        if (n > max - 1) n = max - 1;
        memcpy(stored, text, n);
        stored[n] = 0;
        pages_free_by_address(text, 0);
        *position += *length;
        return 0;
    }
    size_t textlen = strnlen(stored, max);
    if (*position > textlen) {
        *length = 0;
        return 0;
    }
    size_t from = size_t(*position);
    size_t n = textlen - from;
    if (n > *length) n = *length;
    if (copy_to_user_space(buffer, stored + from, u32(n))) return -efault;
    if (n < *length) {
        if (copy_to_user_space(static_cast<char*>(buffer) + n, "\n", 1)) return -efault;
        n++;
    }
    *length = n;
    *position += n;
    return 0;
}

int setting_refused(tunable_entry*, int, void*, size_t*, u64*) { return -enotdir; }

bool setting_handler_is_known(tunable_handler h) {
    return h == setting_string || h == setting_int_vector || h == setting_int_vector_minmax ||
           h == setting_int_vector_seconds || h == setting_int_vector_user_ticks || h == setting_int_vector_ms ||
           h == setting_ulong_vector_minmax || h == setting_ulong_vector_ms;
}

}  // namespace kern
