// SHA-1: 64-byte blocks, five 32-bit words of state, a big-endian length trailer.
#include "base/crypto/digest.h"
#include "base/crypto/digest_block.h"

namespace kern {

namespace {

// Computes SHA-1 in caller-provided memory cast to this state: init, then updates of any length,
// then final. The shared block buffer cuts the input into 64-byte blocks and passes each to the
// compression function, which folds it into the five words.
struct sha1_state {
    u32 h[5];
    digest_block_buffer buffer;
};

void sha1_compress(u32* h, const u8* block) {
    u32 w[80];
    for (int i = 0; i < 16; i++) w[i] = load_be32(block + 4 * i);
    for (int i = 16; i < 80; i++) w[i] = rotl32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; i++) {
        u32 f, k;
        if (i < 20) f = (b & c) | (~b & d), k = 0x5a827999;
        else if (i < 40) f = b ^ c ^ d, k = 0x6ed9eba1;
        else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8f1bbcdc;
        else f = b ^ c ^ d, k = 0xca62c1d6;
        // Needs the old values of a to e, so it comes before the shift, which runs from e down so
        // that no value is overwritten before it is copied.
        u32 t = rotl32(a, 5) + f + e + k + w[i];
        e = d, d = c, c = rotl32(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
}

void sha1_init(void* s) {
    auto* st = static_cast<sha1_state*>(s);
    static constexpr u32 iv[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    for (int i = 0; i < 5; i++) st->h[i] = iv[i];
    st->buffer = {};
}

void sha1_update(void* s, const u8* data, size_t n) {
    auto* st = static_cast<sha1_state*>(s);
    // Leftover bytes wait for the next call: a first update of 100 bytes compresses 64 and keeps
    // 36.
    digest_block_feed(&st->buffer, data, n, st->h, sha1_compress);
}

void sha1_final(void* s, u8* out) {
    auto* st = static_cast<sha1_state*>(s);
    // Padding may take a second block: with 60 bytes pending, the 0x80 makes 61, past the 56 that
    // leave room for the length. It overwrites the buffer, so the state needs init before reuse.
    digest_block_finish(&st->buffer, st->h, sha1_compress);
    for (int i = 0; i < 5; i++) store_be32(out + 4 * i, st->h[i]);
}

}  // namespace

const digest_algorithm sha1_algorithm = {.name = "sha1", .digest_size = 20, .state_size = sizeof(sha1_state),
                                         .init = sha1_init, .update = sha1_update, .final = sha1_final};

}  // namespace kern
