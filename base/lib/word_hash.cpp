/*
 * Hashes 32-bit words by adding them in threes to a three-word state and stirring it after each
 * block. The last one to three words get the stronger closing mix, and the third state word is the
 * result. An empty array skips the mixing and returns the seed.
 */
#include "base/lib/word_hash.h"

namespace kern {

namespace {

inline u32 rotl(u32 x, int k) { return (x << k) | (x >> (32 - k)); }

inline void mix(u32& a, u32& b, u32& c) {
    a -= c, a ^= rotl(c, 4), c += b;
    b -= a, b ^= rotl(a, 6), a += c;
    c -= b, c ^= rotl(b, 8), b += a;
    a -= c, a ^= rotl(c, 16), c += b;
    b -= a, b ^= rotl(a, 19), a += c;
    c -= b, c ^= rotl(b, 4), b += a;
}

inline void final_mix(u32& a, u32& b, u32& c) {
    c ^= b, c -= rotl(b, 14);
    a ^= c, a -= rotl(c, 11);
    b ^= a, b -= rotl(a, 25);
    c ^= b, c -= rotl(b, 16);
    a ^= c, a -= rotl(c, 4);
    b ^= a, b -= rotl(a, 14);
    c ^= b, c -= rotl(b, 24);
}

}  // namespace

u32 word_hash(const u32* k, u32 count, u32 initial) {
    u32 a, b, c;
    a = b = c = 0xdeadbeefu + (count << 2) + initial;
    // Leaves one to three words for the switch, so 6 words take one mix round and one final_mix,
    // not two rounds.
    while (count > 3) {
        a += k[0], b += k[1], c += k[2];
        mix(a, b, c);
        count -= 3;
        k += 3;
    }
    switch (count) {
    case 3: c += k[2]; [[fallthrough]];
    case 2: b += k[1]; [[fallthrough]];
    case 1:
        a += k[0];
        final_mix(a, b, c);
        break;
    case 0: break;
    }
    return c;
}

}  // namespace kern
