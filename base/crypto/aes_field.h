#pragma once
// AES's byte arithmetic: products in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1 and the S-box with
// its inverse, computed at compile time (multiplicative inverse, then the affine map).
#include "base/types.h"

namespace kern {

constexpr u8 aes_mul(u8 a, u8 b) {
    u32 p = 0, x = a;
    for (; b; b >>= 1) {
        if (b & 1) p ^= x;
        x <<= 1;
        if (x & 0x100) x ^= 0x11b;
    }
    return u8(p);
}

struct aes_byte_tables {
    u8 sbox[256];
    u8 inverse_sbox[256];
};

constexpr aes_byte_tables aes_byte_tables_make() {
    aes_byte_tables t{};
    for (u32 x = 0; x < 256; x++) {
        // x^254 is x's inverse (0 for 0).
        u8 inv = 1, base = u8(x);
        for (u32 e = 254; e; e >>= 1) {
            if (e & 1) inv = aes_mul(inv, base);
            base = aes_mul(base, base);
        }
        if (x == 0) inv = 0;
        u32 s = inv;
        u32 r = s ^ (s << 1) ^ (s << 2) ^ (s << 3) ^ (s << 4);
        u8 out = u8((r ^ (r >> 8) ^ 0x63) & 0xff);
        t.sbox[x] = out;
        t.inverse_sbox[out] = u8(x);
    }
    return t;
}

inline constexpr aes_byte_tables aes_bytes = aes_byte_tables_make();

}  // namespace kern
