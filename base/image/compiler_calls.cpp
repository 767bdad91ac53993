// The helpers the compiler calls for 64-bit division and population counts. The compiler passes
// their arguments with the image's register convention (-mregparm=3), which the build machine's
// support library was not built with, so the image carries its own, compiled with the same flags
// as every caller (and links no support library at all, so a missing helper fails the link).
#include "base/lib/numbers.h"

using kern::s64;
using kern::u64;

namespace {
inline u64 magnitude(s64 v) { return v < 0 ? u64(0) - u64(v) : u64(v); }
}  // namespace

extern "C" {

__attribute__((used)) u64 __udivmoddi4(u64 a, u64 b, u64* rem) { return kern::div_u64_by_u64(a, b, rem); }
__attribute__((used)) u64 __udivdi3(u64 a, u64 b) { return kern::div_u64_by_u64(a, b, nullptr); }
__attribute__((used)) u64 __umoddi3(u64 a, u64 b) {
    u64 r;
    kern::div_u64_by_u64(a, b, &r);
    return r;
}

// Signed forms truncate toward zero; the remainder takes the dividend's sign.
__attribute__((used)) s64 __divmoddi4(s64 a, s64 b, s64* rem) {
    u64 r;
    u64 q = kern::div_u64_by_u64(magnitude(a), magnitude(b), &r);
    if (rem) *rem = a < 0 ? -s64(r) : s64(r);
    return (a < 0) != (b < 0) ? -s64(q) : s64(q);
}
__attribute__((used)) s64 __divdi3(s64 a, s64 b) { return __divmoddi4(a, b, nullptr); }
__attribute__((used)) s64 __moddi3(s64 a, s64 b) {
    s64 r;
    __divmoddi4(a, b, &r);
    return r;
}

// Counted by hand: the builtin would call back into this very function.
__attribute__((used)) int __popcountsi2(unsigned v) {
    v = v - ((v >> 1) & 0x55555555u);
    v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
    v = (v + (v >> 4)) & 0x0f0f0f0fu;
    return int((v * 0x01010101u) >> 24);
}

}  // extern "C"
