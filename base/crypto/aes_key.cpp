// The key expansion of FIPS-197 and the equivalent inverse cipher's decryption schedule.
#include "base/crypto/aes_key.h"

#include "base/crypto/aes_field.h"

namespace kern {

namespace {

u32 sub_word(u32 w) {
    return u32(aes_bytes.sbox[w & 0xff]) | u32(aes_bytes.sbox[(w >> 8) & 0xff]) << 8 |
           u32(aes_bytes.sbox[(w >> 16) & 0xff]) << 16 | u32(aes_bytes.sbox[w >> 24]) << 24;
}

// InvMixColumns of one column word (byte 0 is the column's first row).
u32 inverse_mix_column(u32 w) {
    u8 b[4] = {u8(w), u8(w >> 8), u8(w >> 16), u8(w >> 24)};
    u32 out = 0;
    for (u32 r = 0; r < 4; r++) {
        u8 v = aes_mul(b[r], 14) ^ aes_mul(b[(r + 1) % 4], 11) ^ aes_mul(b[(r + 2) % 4], 13) ^
               aes_mul(b[(r + 3) % 4], 9);
        out |= u32(v) << (8 * r);
    }
    return out;
}

}  // namespace

int aes_key_expand(aes_key_context* ctx, const u8* key, u32 key_length) {
    if (key_length != 16 && key_length != 24 && key_length != 32) return -einval;
    u32 nk = key_length / 4, rounds = nk + 6, words = 4 * (rounds + 1);
    u32* w = ctx->encrypt_round_keys;
    for (u32 i = 0; i < nk; i++)
        w[i] = u32(key[4 * i]) | u32(key[4 * i + 1]) << 8 | u32(key[4 * i + 2]) << 16 | u32(key[4 * i + 3]) << 24;
    u8 rcon = 1;
    for (u32 i = nk; i < words; i++) {
        u32 t = w[i - 1];
        if (i % nk == 0) {
            t = sub_word((t >> 8) | (t << 24)) ^ rcon;  // RotWord on little-endian bytes
            rcon = aes_mul(rcon, 2);
        } else if (nk > 6 && i % nk == 4) {
            t = sub_word(t);
        }
        w[i] = w[i - nk] ^ t;
    }
    for (u32 i = words; i < 60; i++) w[i] = 0;

    // Decryption takes the round keys last first; the middle ones pass through InvMixColumns.
    u32* d = ctx->decrypt_round_keys;
    for (u32 r = 0; r <= rounds; r++)
        for (u32 j = 0; j < 4; j++) {
            u32 k = w[4 * (rounds - r) + j];
            d[4 * r + j] = r == 0 || r == rounds ? k : inverse_mix_column(k);
        }
    for (u32 i = words; i < 60; i++) d[i] = 0;
    ctx->key_length = key_length;
    return 0;
}

}  // namespace kern
