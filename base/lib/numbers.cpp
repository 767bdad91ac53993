// 64-bit division built from 32-bit steps:
//   divisor < 2^32: two long-division steps of 32 bits each (the hardware divide does 64/32);
//   otherwise the quotient fits in 32 bits: shift-and-subtract over those 32 bits.
#include "base/lib/numbers.h"

namespace kern {

namespace {

// (high:low) / d where high < d, so the quotient fits in 32 bits.
u32 div_64_by_32(u32 high, u32 low, u32 d, u32* rem) {
#if KERN_IMAGE
    u32 q, r;
    asm("divl %4" : "=a"(q), "=d"(r) : "a"(low), "d"(high), "rm"(d));
    *rem = r;
    return q;
#else
    u64 n = (u64(high) << 32) | low;
    *rem = u32(n % d);
    return u32(n / d);
#endif
}

}  // namespace

u64 div_u64_by_u64(u64 dividend, u64 divisor, u64* remainder) {
    if (!divisor) {
        if (remainder) *remainder = dividend;
        return UINT64_MAX;
    }
    if (divisor >> 32 == 0) {
        u32 d = u32(divisor), r;
        u32 hi = u32(dividend >> 32);
        u32 qhi = hi / d;
        u32 qlo = div_64_by_32(hi % d, u32(dividend), d, &r);
        if (remainder) *remainder = r;
        return (u64(qhi) << 32) | qlo;
    }
    u64 q = 0, r = dividend;
    // The divisor has its top bit at 32 or above, so at most 32 quotient bits.
    int shift = __builtin_clzll(divisor) - __builtin_clzll(dividend | 1);
    for (; shift >= 0; shift--) {
        if (r >= (divisor << shift)) {
            r -= divisor << shift;
            q |= u64(1) << shift;
        }
    }
    if (remainder) *remainder = r;
    return q;
}

}  // namespace kern
