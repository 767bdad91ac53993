// The sixteen lookup tables of the AES rounds, built at compile time from the S-boxes.
#include "base/crypto/aes_field.h"
#include "x86/crypto/aes.h"

namespace kern {

namespace {

constexpr u32 rotate_left(u32 v, u32 n) { return n ? (v << n) | (v >> (32 - n)) : v; }

// Table k, entry x: the column (c0, c1, c2, c3) of the round's byte s = sbox[x], rotated left by
// 8k bits; a last-round table has s alone in byte k.
constexpr aes_table table_make(const u8 (&sbox)[256], u8 c0, u8 c1, u8 c2, u8 c3) {
    aes_table t{};
    for (u32 x = 0; x < 256; x++) {
        u8 s = sbox[x];
        u32 column = u32(aes_mul(s, c0)) | u32(aes_mul(s, c1)) << 8 | u32(aes_mul(s, c2)) << 16 |
                     u32(aes_mul(s, c3)) << 24;
        for (u32 k = 0; k < 4; k++) t.column[k][x] = rotate_left(column, 8 * k);
    }
    return t;
}

constexpr aes_table last_table_make(const u8 (&sbox)[256]) {
    aes_table t{};
    for (u32 x = 0; x < 256; x++)
        for (u32 k = 0; k < 4; k++) t.column[k][x] = u32(sbox[x]) << (8 * k);
    return t;
}

}  // namespace

extern "C" {
constinit const aes_table aes_forward_tables = table_make(aes_bytes.sbox, 2, 1, 1, 3);
constinit const aes_table aes_forward_last_tables = last_table_make(aes_bytes.sbox);
constinit const aes_table aes_inverse_tables = table_make(aes_bytes.inverse_sbox, 14, 9, 13, 11);
constinit const aes_table aes_inverse_last_tables = last_table_make(aes_bytes.inverse_sbox);
}

}  // namespace kern
