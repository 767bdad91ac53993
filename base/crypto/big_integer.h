#pragma once
// Unsigned big integers for public-key arithmetic: little-endian 32-bit words, made from
// big-endian byte strings and written back to them.
#include "base/types.h"

namespace kern {

struct big_integer {
    u32 count;  // words in use; the top one may be zero
    u32* words;
};

// The integer a big-endian byte string holds; null when memory is short.
big_integer* big_integer_from_bytes(const u8* bytes, size_t length);
// A zero of `words` words (at least one); null when memory is short.
big_integer* big_integer_zero(u32 words);
void big_integer_free(big_integer* n);
// Significant bits (0 for zero).
u32 big_integer_bits(const big_integer* n);
// Writes n as exactly `length` big-endian bytes: 0, or -75 when it does not fit.
int big_integer_to_bytes(const big_integer* n, u8* out, size_t length);
// -1, 0, 1 as a is below, equal to or above b.
int big_integer_compare(const big_integer* a, const big_integer* b);
// result = base^exponent mod modulus, for base below a nonzero modulus; result has room for
// the modulus's words. 0, -22 for a zero or too small modulus, -12 when memory is short.
int big_integer_mod_exp(big_integer* result, const big_integer* base, const big_integer* exponent,
                        const big_integer* modulus);

}  // namespace kern
