// The byte-moving routines: the image and the plain host library run the string-instruction
// sequences of byte_moves.h (which also keeps the optimiser from turning a copy loop into a
// call to memcpy, which would be this function). The sanitized host library keeps plain loops
// so the sanitizers see every access.
#include "base/lib/string.h"

#include "base/lib/byte_moves.h"

#if KERN_HOST
// Stops GCC from replacing the copy and fill loops of the marked functions with memcpy or memset
// calls, so that they stay as written.
#define KERN_NO_LOOP_CALLS __attribute__((optimize("no-tree-loop-distribute-patterns")))
#else
#define KERN_NO_LOOP_CALLS
#endif

namespace kern {

KERN_NO_LOOP_CALLS void* memcpy(void* dst, const void* src, size_t n) {
#if KERN_SANITIZED
    auto* d = static_cast<unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(src);
    // Whole words go first, then the last 0 to 3 bytes: n = 7 moves one word and three bytes.
    // Going through w puts no alignment demand on either pointer.
    while (n >= sizeof(u32)) {
        u32 w;
        __builtin_memcpy(&w, s, sizeof w);  // a fixed 4-byte move: always inlined
        __builtin_memcpy(d, &w, sizeof w);
        d += 4, s += 4, n -= 4;
    }
    while (n--) *d++ = *s++;
    return dst;
#else
    return move_forward(dst, src, n, byte_move_form);
#endif
}

KERN_NO_LOOP_CALLS void* memset(void* dst, int c, size_t n) {
#if KERN_SANITIZED
    auto* d = static_cast<unsigned char*>(dst);
    while (n--) *d++ = static_cast<unsigned char>(c);
    return dst;
#else
    return fill(dst, c, n, byte_move_form);
#endif
}

KERN_NO_LOOP_CALLS void* memmove(void* dst, const void* src, size_t n) {
#if KERN_SANITIZED
    auto* d = static_cast<unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(src);
    // Forward copy is safe unless the destination starts inside the source.
    if (uptr(d) - uptr(s) >= n) {
        for (size_t i = 0; i < n; i++) d[i] = s[i];
    } else {
        // Runs from the last byte down, so source bytes are read before the copy overwrites them.
        // With dst = src + 2 and n = 5 the distance 2 is below 5 and this branch runs; with dst
        // below src the unsigned difference wraps to a large value and the forward loop is taken.
        while (n) {
            n--;
            d[n] = s[n];
        }
    }
    return dst;
#else
    return move(dst, src, n, byte_move_form);
#endif
}

// Bytes compare as unsigned, so 0x80 ranks above 0x7f. The result is -1, 0 or 1, not the
// difference.
int memcmp(const void* a, const void* b, size_t n) {
    auto* x = static_cast<const unsigned char*>(a);
    auto* y = static_cast<const unsigned char*>(b);
    for (; n; n--, x++, y++)
        if (*x != *y) return *x < *y ? -1 : 1;
    return 0;
}

void* memchr(const void* s, int c, size_t n) {
    auto* p = static_cast<const unsigned char*>(s);
    for (; n; n--, p++)
        if (*p == static_cast<unsigned char>(c)) return const_cast<unsigned char*>(p);
    return nullptr;
}

size_t strlen(const char* s) {
    const char* p = s;
    while (*p) p++;
    return size_t(p - s);
}

size_t strnlen(const char* s, size_t max) {
    // The bound is tested before the character, so s[max] is never read.
    size_t n = 0;
    while (n < max && s[n]) n++;
    return n;
}

int strcmp(const char* a, const char* b) {
    for (;; a++, b++) {
        auto x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x != y) return x < y ? -1 : 1;
        // Both characters are equal here, so a zero ends both strings at once.
        if (!x) return 0;
    }
}

int strncmp(const char* a, const char* b, size_t n) {
    for (; n; n--, a++, b++) {
        auto x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x != y) return x < y ? -1 : 1;
        // Stopping at a common terminator lets n exceed both lengths without reading behind them.
        if (!x) return 0;
    }
    return 0;
}

KERN_NO_LOOP_CALLS char* strcpy(char* dst, const char* src) {
    char* d = dst;
    while ((*d++ = *src++)) {
    }
    return dst;
}

KERN_NO_LOOP_CALLS char* strncpy(char* dst, const char* src, size_t n) {
    size_t i = 0;
    for (; i < n && src[i]; i++) dst[i] = src[i];
    // Pads a short source with zeros up to n. A source of n or more characters fills dst
    // completely and leaves it without a terminator.
    for (; i < n; i++) dst[i] = 0;
    return dst;
}

char* strcat(char* dst, const char* src) {
    strcpy(dst + strlen(dst), src);
    return dst;
}

char* strchr(const char* s, int c) {
    for (;; s++) {
        // Comparing before the end test lets c = 0 find the terminator itself.
        if (*s == static_cast<char>(c)) return const_cast<char*>(s);
        if (!*s) return nullptr;
    }
}

char* strrchr(const char* s, int c) {
    const char* last = nullptr;
    for (;; s++) {
        if (*s == static_cast<char>(c)) last = s;
        if (!*s) return const_cast<char*>(last);
    }
}

size_t strcspn(const char* s, const char* reject) {
    size_t n = 0;
    while (s[n] && !strchr(reject, s[n])) n++;
    return n;
}

size_t strspn(const char* s, const char* accept) {
    // The loop must test s[n] itself: strchr finds the terminator of accept too, so a zero would
    // count as accepted and the scan would run past the end.
    size_t n = 0;
    while (s[n] && strchr(accept, s[n])) n++;
    return n;
}

char* strstr(const char* haystack, const char* needle) {
    size_t len = strlen(needle);
    // An empty needle matches at the start; the loop below could not find it, as no character
    // before the end equals its terminator.
    if (!len) return const_cast<char*>(haystack);
    for (; *haystack; haystack++)
        if (*haystack == *needle && !strncmp(haystack, needle, len)) return const_cast<char*>(haystack);
    return nullptr;
}

size_t strlcpy(char* dst, const char* src, size_t size) {
    // Measures the whole source even when little of it fits, so src must be terminated. With size
    // 4, "hello" is stored as "hel" and the result is 5; with size 0 dst is not touched.
    size_t len = strlen(src);
    if (size) {
        size_t n = len < size - 1 ? len : size - 1;
        memcpy(dst, src, n);
        dst[n] = 0;
    }
    return len;
}

size_t strlcat(char* dst, const char* src, size_t size) {
    size_t dlen = strnlen(dst, size);
    // No terminator within size: nothing can be appended.
    if (dlen == size) return size + strlen(src);
    // For "ab" in a buffer of 4, appending "cde" leaves room for "c" and the terminator; the
    // result 2 + 3 = 5 shows the cut.
    return dlen + strlcpy(dst + dlen, src, size - dlen);
}

// The terminator is no blank, so the scan stops there at the latest.
char* skip_blanks(const char* s) {
    while (is_blank(*s)) s++;
    return const_cast<char*>(s);
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace kern
