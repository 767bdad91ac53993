// One AES-128 block and one Twofish block, each beside a floor measured in the same run: the
// same table loads (one per state byte per round, indexed by the running state) and key
// XORs, written as a plain loop over the rounds and left to the compiler. Each iteration
// encrypts the previous iteration's result, so the rows time a block's latency.
#include <benchmark/benchmark.h>

#include <cstring>

#include "base/crypto/aes_key.h"
#include "base/crypto/twofish_key.h"
#include "x86/crypto/aes.h"
#include "x86/crypto/twofish.h"

namespace {

using kern::u32;
using kern::u8;

const u8 key_bytes[32] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                          0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                          0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

// One byte of each argument indexes its own table, byte 0 in t[0] up to byte 3 in t[3]. With all
// four arguments 0x03020100 it reads t[0][0], t[1][1], t[2][2] and t[3][3].
u32 lookup(const u32 (&t)[4][256], u32 a, u32 b, u32 c, u32 d) {
    return t[0][a & 0xff] ^ t[1][(b >> 8) & 0xff] ^ t[2][(c >> 16) & 0xff] ^ t[3][d >> 24];
}

// The output is not AES ciphertext: each new word takes its four bytes from a single old word,
// without the mixing across words that ShiftRows gives. What matches is the work, 16 loads in each
// of ten rounds, 160 a block, with every round waiting for the one before.
__attribute__((noinline)) void aes128_floor_block(const kern::aes_key_context* ctx, u8* dst, const u8* src) {
    const u32* k = ctx->encrypt_round_keys;
    const auto& t = kern::aes_forward_tables.column;
    u32 w[4];
    memcpy(w, src, 16);
    u32 s0 = w[0] ^ k[0], s1 = w[1] ^ k[1], s2 = w[2] ^ k[2], s3 = w[3] ^ k[3];
    for (int r = 1; r < 10; r++) {
        u32 t0 = k[4 * r] ^ lookup(t, s0, s0, s0, s0), t1 = k[4 * r + 1] ^ lookup(t, s1, s1, s1, s1);
        u32 t2 = k[4 * r + 2] ^ lookup(t, s2, s2, s2, s2), t3 = k[4 * r + 3] ^ lookup(t, s3, s3, s3, s3);
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    // The last round has tables of its own and takes key words 40 to 43, the end of the 44 that
    // ten rounds need.
    const auto& l = kern::aes_forward_last_tables.column;
    w[0] = k[40] ^ lookup(l, s0, s0, s0, s0), w[1] = k[41] ^ lookup(l, s1, s1, s1, s1);
    w[2] = k[42] ^ lookup(l, s2, s2, s2, s2), w[3] = k[43] ^ lookup(l, s3, s3, s3, s3);
    memcpy(dst, w, 16);
}

// Twofish's rotations and pseudo-Hadamard additions are left out, so this is no Twofish result
// either. Eight loads a round over 16 rounds make 128 a block.
__attribute__((noinline)) void twofish_floor_block(const kern::twofish_key_context* ctx, u8* dst, const u8* src) {
    u32 w[4];
    memcpy(w, src, 16);
    u32 a = w[0] ^ ctx->whitening[0], b = w[1] ^ ctx->whitening[1];
    u32 c = w[2] ^ ctx->whitening[2], d = w[3] ^ ctx->whitening[3];
    for (int r = 0; r < 16; r++) {
        u32 t0 = lookup(ctx->s_mds, a, a, a, a), t1 = lookup(ctx->s_mds, b, b, b, b);
        c ^= t0 ^ ctx->round_keys[2 * r];
        d ^= t1 ^ ctx->round_keys[2 * r + 1];
        u32 x = a, y = b;
        a = c, b = d, c = x, d = y;
    }
    // Storing c and d first undoes the swap that ended the sixteenth round.
    w[0] = c ^ ctx->whitening[4], w[1] = d ^ ctx->whitening[5];
    w[2] = a ^ ctx->whitening[6], w[3] = b ^ ctx->whitening[7];
    memcpy(dst, w, 16);
}

template <typename context, typename fn>
void chained(benchmark::State& state, const context& ctx, fn f) {
    alignas(16) u8 buf[16] = {};
    for (auto _ : state) {
        // Source and destination are the same buffer, so f must have read its input before it
        // writes. This is also what chains the iterations.
        f(&ctx, buf, buf);
        benchmark::DoNotOptimize(buf);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

const kern::aes_key_context& aes_ctx() {
    static kern::aes_key_context ctx;
    // The static initialiser expands the key once, outside the timed loop. Length 16 gives the ten
    // rounds that aes128_floor_block has fixed in its loop and key indices.
    static bool made = kern::aes_key_expand(&ctx, key_bytes, 16) == 0;
    (void)made;
    return ctx;
}

const kern::twofish_key_context& twofish_ctx() {
    static kern::twofish_key_context ctx;
    static bool made = kern::twofish_key_expand(&ctx, key_bytes, 16) == 0;
    (void)made;
    return ctx;
}

// A cipher and its floor share one context and one loop, so their rows differ only by the block
// function.
void aes128_block(benchmark::State& s) { chained(s, aes_ctx(), kern::aes_block_encrypt); }
void aes128_block_floor(benchmark::State& s) { chained(s, aes_ctx(), aes128_floor_block); }
void twofish_block(benchmark::State& s) { chained(s, twofish_ctx(), kern::twofish_block_encrypt); }
void twofish_block_floor(benchmark::State& s) { chained(s, twofish_ctx(), twofish_floor_block); }

BENCHMARK(aes128_block);
BENCHMARK(aes128_block_floor);
BENCHMARK(twofish_block);
BENCHMARK(twofish_block_floor);

}  // namespace
