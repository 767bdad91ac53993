// Twofish's key schedule with full keying: the key-dependent S-boxes are run once per byte
// value and multiplied by their MDS column, so that a round's g is four table loads.
#include "base/crypto/twofish_key.h"

namespace kern {

namespace {

// The two fixed byte permutations q0 and q1, each built from four 4-bit permutations:
//   a0 b0 = nibbles of x;  a1 = a0^b0, b1 = a0 ^ ror4(b0) ^ 8a0;  a2 b2 = t0[a1] t1[b1]
//   a3 = a2^b2, b3 = a2 ^ ror4(b2) ^ 8a2;  a4 b4 = t2[a3] t3[b3];  q(x) = 16 b4 + a4
constexpr u8 q_nibbles[2][4][16] = {
    {{0x8, 0x1, 0x7, 0xd, 0x6, 0xf, 0x3, 0x2, 0x0, 0xb, 0x5, 0x9, 0xe, 0xc, 0xa, 0x4},
     {0xe, 0xc, 0xb, 0x8, 0x1, 0x2, 0x3, 0x5, 0xf, 0x4, 0xa, 0x6, 0x7, 0x0, 0x9, 0xd},
     {0xb, 0xa, 0x5, 0xe, 0x6, 0xd, 0x9, 0x0, 0xc, 0x8, 0xf, 0x3, 0x2, 0x4, 0x7, 0x1},
     {0xd, 0x7, 0xf, 0x4, 0x1, 0x2, 0x6, 0xe, 0x9, 0xb, 0x3, 0x0, 0x8, 0x5, 0xc, 0xa}},
    {{0x2, 0x8, 0xb, 0xd, 0xf, 0x7, 0x6, 0xe, 0x3, 0x1, 0x9, 0x4, 0x0, 0xa, 0xc, 0x5},
     {0x1, 0xe, 0x2, 0xb, 0x4, 0xc, 0x3, 0x7, 0x6, 0xd, 0xa, 0x5, 0xf, 0x9, 0x0, 0x8},
     {0x4, 0xc, 0x7, 0x5, 0x1, 0x6, 0x9, 0xa, 0x0, 0xe, 0xd, 0x8, 0x2, 0xb, 0x3, 0xf},
     {0xb, 0x9, 0x5, 0x1, 0xc, 0x3, 0xd, 0xe, 0x6, 0x4, 0x7, 0xf, 0x2, 0x0, 0x8, 0xa}},
};

constexpr u8 ror4(u8 v) { return u8(((v >> 1) | (v << 3)) & 0xf); }

struct q_tables {
    u8 q[2][256];
};

constexpr q_tables q_tables_make() {
    q_tables t{};
    for (u32 w = 0; w < 2; w++)
        for (u32 x = 0; x < 256; x++) {
            const auto& n = q_nibbles[w];
            u8 a = u8(x >> 4), b = u8(x & 0xf);
            u8 a1 = a ^ b, b1 = u8((a ^ ror4(b) ^ (a << 3)) & 0xf);
            u8 a2 = n[0][a1], b2 = n[1][b1];
            u8 a3 = a2 ^ b2, b3 = u8((a2 ^ ror4(b2) ^ (a2 << 3)) & 0xf);
            t.q[w][x] = u8(n[3][b3] << 4 | n[2][a3]);
        }
    return t;
}

constexpr q_tables qt = q_tables_make();
constexpr const u8* q0 = qt.q[0];
constexpr const u8* q1 = qt.q[1];

// Products in GF(2^8) modulo the given polynomial.
constexpr u8 field_mul(u8 a, u8 b, u32 poly) {
    u32 p = 0, x = a;
    for (; b; b >>= 1) {
        if (b & 1) p ^= x;
        x <<= 1;
        if (x & 0x100) x ^= poly;
    }
    return u8(p);
}

constexpr u32 mds_poly = 0x169;  // x^8 + x^6 + x^5 + x^3 + 1
constexpr u32 rs_poly = 0x14d;   // x^8 + x^6 + x^3 + x^2 + 1

constexpr u8 mds[4][4] = {
    {0x01, 0xef, 0x5b, 0x5b},
    {0x5b, 0xef, 0xef, 0x01},
    {0xef, 0x5b, 0x01, 0xef},
    {0xef, 0x01, 0xef, 0x5b},
};

constexpr u8 rs[4][8] = {
    {0x01, 0xa4, 0x55, 0x87, 0x5a, 0x58, 0xdb, 0x9e},
    {0xa4, 0x56, 0x82, 0xf3, 0x1e, 0xc6, 0x68, 0xe5},
    {0x02, 0xa1, 0xfc, 0xc1, 0x47, 0xae, 0x3d, 0x19},
    {0xa4, 0x55, 0x87, 0x5a, 0x58, 0xdb, 0x9e, 0x03},
};

// MDS column j times byte y, as a word whose byte i is row i.
u32 mds_column(u32 j, u8 y) {
    u32 w = 0;
    for (u32 i = 0; i < 4; i++) w |= u32(field_mul(mds[i][j], y, mds_poly)) << (8 * i);
    return w;
}

u8 byte_of(u32 w, u32 i) { return u8(w >> (8 * i)); }

// Byte j of h's S-box chain for input byte y, over the key words l[0..k-1].
u8 h_byte(u32 j, u8 y, const u32* l, u32 k) {
    // Which permutation each stage takes, by byte lane: the stages for l[3], l[2], l[1], l[0],
    // and the last one after l[0].
    static constexpr u8 stage[5][4] = {{1, 0, 0, 1}, {1, 1, 0, 0}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 0, 1, 0}};
    auto q = [](u8 which, u8 v) { return which ? q1[v] : q0[v]; };
    if (k == 4) y = q(stage[0][j], y) ^ byte_of(l[3], j);
    if (k >= 3) y = q(stage[1][j], y) ^ byte_of(l[2], j);
    y = q(stage[2][j], y) ^ byte_of(l[1], j);
    y = q(stage[3][j], y) ^ byte_of(l[0], j);
    return q(stage[4][j], y);
}

u32 h(u32 x, const u32* l, u32 k) {
    u32 z = 0;
    for (u32 j = 0; j < 4; j++) z ^= mds_column(j, h_byte(j, byte_of(x, j), l, k));
    return z;
}

u32 rotate_left(u32 v, u32 n) { return (v << n) | (v >> (32 - n)); }

}  // namespace

int twofish_key_expand(twofish_key_context* ctx, const u8* key, u32 key_length) {
    if (key_length != 16 && key_length != 24 && key_length != 32) return -einval;
    u32 k = key_length / 8;
    u32 even[4], odd[4], sbox_keys[4];
    for (u32 i = 0; i < k; i++) {
        const u8* m = key + 8 * i;
        even[i] = u32(m[0]) | u32(m[1]) << 8 | u32(m[2]) << 16 | u32(m[3]) << 24;
        odd[i] = u32(m[4]) | u32(m[5]) << 8 | u32(m[6]) << 16 | u32(m[7]) << 24;
        // The S-box keys come from the key through the RS code, in reverse order.
        u32 s = 0;
        for (u32 r = 0; r < 4; r++) {
            u8 v = 0;
            for (u32 c = 0; c < 8; c++) v ^= field_mul(rs[r][c], m[c], rs_poly);
            s |= u32(v) << (8 * r);
        }
        sbox_keys[k - 1 - i] = s;
    }

    constexpr u32 rho = 0x01010101;
    for (u32 i = 0; i < 20; i++) {
        u32 a = h(2 * i * rho, even, k);
        u32 b = rotate_left(h((2 * i + 1) * rho, odd, k), 8);
        u32 k0 = a + b, k1 = rotate_left(a + 2 * b, 9);
        u32* out = i < 4 ? &ctx->whitening[2 * i] : &ctx->round_keys[2 * (i - 4)];
        out[0] = k0;
        out[1] = k1;
    }
    for (u32 j = 0; j < 4; j++)
        for (u32 x = 0; x < 256; x++) ctx->s_mds[j][x] = mds_column(j, h_byte(j, u8(x), sbox_keys, k));
    return 0;
}

}  // namespace kern
