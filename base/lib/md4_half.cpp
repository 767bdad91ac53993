// The half-MD4 transform (directory-index hashes).
#include "base/lib/md4_half.h"

namespace kern {

namespace {

// s must stay within 1 to 31, since a shift by 32 is undefined; the steps use 3 to 19.
inline u32 rotl(u32 x, u32 s) { return (x << s) | (x >> (32 - s)); }
// Takes y's bit where x has a 1 and z's where it has a 0: x = 1100, y = 1010, z = 0110 gives 1010.
inline u32 f(u32 x, u32 y, u32 z) { return z ^ (x & (y ^ z)); }
// Bitwise majority of the three; the two terms never share a set bit, so the addition cannot
// carry.
inline u32 g(u32 x, u32 y, u32 z) { return (x & y) + ((x ^ y) & z); }
inline u32 h(u32 x, u32 y, u32 z) { return x ^ y ^ z; }

constexpr u32 k2 = 0x5A827999u, k3 = 0x6ED9EBA1u;

}  // namespace

void md4_half_mix(u32 state[4], const u32 in[8]) {
    u32 a = state[0], b = state[1], c = state[2], d = state[3];
// w is both input and target, so each step feeds the next and reordering them changes the stored
// hashes.
#define KERN_MD4_STEP(fn, w, x, y, z, v, s) w = rotl(w + fn(x, y, z) + (v), s)
    KERN_MD4_STEP(f, a, b, c, d, in[0], 3);
    KERN_MD4_STEP(f, d, a, b, c, in[1], 7);
    KERN_MD4_STEP(f, c, d, a, b, in[2], 11);
    KERN_MD4_STEP(f, b, c, d, a, in[3], 19);
    KERN_MD4_STEP(f, a, b, c, d, in[4], 3);
    KERN_MD4_STEP(f, d, a, b, c, in[5], 7);
    KERN_MD4_STEP(f, c, d, a, b, in[6], 11);
    KERN_MD4_STEP(f, b, c, d, a, in[7], 19);

    KERN_MD4_STEP(g, a, b, c, d, in[1] + k2, 3);
    KERN_MD4_STEP(g, d, a, b, c, in[3] + k2, 5);
    KERN_MD4_STEP(g, c, d, a, b, in[5] + k2, 9);
    KERN_MD4_STEP(g, b, c, d, a, in[7] + k2, 13);
    KERN_MD4_STEP(g, a, b, c, d, in[0] + k2, 3);
    KERN_MD4_STEP(g, d, a, b, c, in[2] + k2, 5);
    KERN_MD4_STEP(g, c, d, a, b, in[4] + k2, 9);
    KERN_MD4_STEP(g, b, c, d, a, in[6] + k2, 13);

    KERN_MD4_STEP(h, a, b, c, d, in[3] + k3, 3);
    KERN_MD4_STEP(h, d, a, b, c, in[7] + k3, 9);
    KERN_MD4_STEP(h, c, d, a, b, in[2] + k3, 11);
    KERN_MD4_STEP(h, b, c, d, a, in[6] + k3, 15);
    KERN_MD4_STEP(h, a, b, c, d, in[1] + k3, 3);
    KERN_MD4_STEP(h, d, a, b, c, in[5] + k3, 9);
    KERN_MD4_STEP(h, c, d, a, b, in[0] + k3, 11);
    KERN_MD4_STEP(h, b, c, d, a, in[4] + k3, 15);
#undef KERN_MD4_STEP
    // Adding to the old state, not replacing it, keeps the steps from being run backwards from the
    // result.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace kern
