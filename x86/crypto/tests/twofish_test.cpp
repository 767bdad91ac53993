// Twofish blocks: the authors' published vectors (the zero-key examples of each key size, the
// keys of their intermediate-value listing, the first links of their 128-bit chain), random
// keys and blocks against a byte-wise cipher written here (g as q permutations and an MDS
// product for every byte, the rounds with explicit swaps), the transform entries, refused keys.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/crypto/twofish_key.h"
#include "x86/crypto/twofish.h"

namespace kern {
namespace {

// Checks the Twofish key expansion and block functions against fixed vectors and against an
// independent cipher built from the algorithm's small tables. Hex strings or seeded random bytes
// become keys and blocks, keyed() turns a key into a context, and the encrypt and decrypt wrappers
// run one block through it. The reference derives its permutations, S vector and 40 subkeys in its
// constructor, and only encrypts, so decryption is judged by encrypting its result again. The last
// tests cover the transform entries working in place and the refusal of bad key lengths.
std::vector<u8> hex(const std::string& s) {
    std::vector<u8> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(u8(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

// Copies the 16 bytes into a vector so that gtest compares and prints contents, not pointers.
std::vector<u8> block(const u8* p) { return std::vector<u8>(p, p + 16); }

// ---- The reference, one byte at a time ----

struct reference_cipher {
    // Filled by make_q(), which must run before the first h().
    u8 q[2][256];
    std::vector<u32> s_key;  // S vector, S(k-1) first
    // Words 0-3 whiten the input, 4-7 the output, and 8-39 serve the sixteen rounds, two each.
    u32 keys[40];

    // Shift-and-add product in GF(2^8). poly includes the x^8 bit, so the XOR also clears bit 8
    // and x stays below 256. For example gf(0x80, 2, 0x169): 0x80 doubles to 0x100, which reduces
    // to 0x69.
    static u8 gf(u8 a, u8 b, u32 poly) {
        u32 p = 0, x = a;
        for (int i = 0; i < 8; i++, b >>= 1) {
            if (b & 1) p ^= x;
            x <<= 1;
            if (x & 0x100) x ^= poly;
        }
        return u8(p);
    }
    // n = 0 is handled apart because shifting a 32-bit value by 32 is undefined. For the same
    // reason ror needs n from 1 to 31.
    static u32 rol(u32 v, int n) { return n ? (v << n) | (v >> (32 - n)) : v; }
    static u32 ror(u32 v, int n) { return rol(v, 32 - n); }

    // Derives both byte permutations from four 4-bit tables each, passing the two nibbles through
    // two mixing stages. For q[0][0], the first stage gives a = 8, b = 14; the second looks up
    // indexes 6 and 15, giving a = 9, b = 10, so the entry is 0xa9.
    void make_q() {
        static const u8 t[2][4][16] = {
            {{8, 1, 7, 13, 6, 15, 3, 2, 0, 11, 5, 9, 14, 12, 10, 4},
             {14, 12, 11, 8, 1, 2, 3, 5, 15, 4, 10, 6, 7, 0, 9, 13},
             {11, 10, 5, 14, 6, 13, 9, 0, 12, 8, 15, 3, 2, 4, 7, 1},
             {13, 7, 15, 4, 1, 2, 6, 14, 9, 11, 3, 0, 8, 5, 12, 10}},
            {{2, 8, 11, 13, 15, 7, 6, 14, 3, 1, 9, 4, 0, 10, 12, 5},
             {1, 14, 2, 11, 4, 12, 3, 7, 6, 13, 10, 5, 15, 9, 0, 8},
             {4, 12, 7, 5, 1, 6, 9, 10, 0, 14, 13, 8, 2, 11, 3, 15},
             {11, 9, 5, 1, 12, 3, 13, 14, 6, 4, 7, 15, 2, 0, 8, 10}}};
        for (int w = 0; w < 2; w++)
            for (int x = 0; x < 256; x++) {
                int a = x / 16, b = x % 16;
                for (int stage = 0; stage < 2; stage++) {
                    // b is rotated right by one within four bits. Modulo 16, 8 * a keeps only the
                    // lowest bit of a, moved to bit 3.
                    int a1 = a ^ b, b1 = (a ^ ((b >> 1) | ((b & 1) << 3)) ^ (8 * a)) % 16;
                    a = t[w][2 * stage][a1];
                    b = t[w][2 * stage + 1][b1];
                }
                // The nibbles swap places here: b becomes the high one.
                q[w][x] = u8(16 * b + a);
            }
    }

    // The cipher's h(X, L), with the MDS product written out.
    u32 h(u32 x, const std::vector<u32>& l) const {
        // Row i of the matrix yields output byte i, lowest byte first.
        static const u8 mds[4][4] = {{0x01, 0xef, 0x5b, 0x5b}, {0x5b, 0xef, 0xef, 0x01},
                                     {0xef, 0x5b, 0x01, 0xef}, {0xef, 0x01, 0xef, 0x5b}};
        u8 y[4] = {u8(x), u8(x >> 8), u8(x >> 16), u8(x >> 24)};
        auto b = [&](size_t i, int j) { return u8(l[i] >> (8 * j)); };
        const u8 *q0 = q[0], *q1 = q[1];
        size_t k = l.size();
        // l holds 2, 3 or 4 words for 16-, 24- and 32-byte keys. Longer keys add layers in front,
        // so four words run this step and the next one too, and the words are used from the last
        // down to l[0].
        if (k == 4) {
            y[0] = q1[y[0]] ^ b(3, 0); y[1] = q0[y[1]] ^ b(3, 1);
            y[2] = q0[y[2]] ^ b(3, 2); y[3] = q1[y[3]] ^ b(3, 3);
        }
        if (k >= 3) {
            y[0] = q1[y[0]] ^ b(2, 0); y[1] = q1[y[1]] ^ b(2, 1);
            y[2] = q0[y[2]] ^ b(2, 2); y[3] = q0[y[3]] ^ b(2, 3);
        }
        y[0] = q1[q0[q0[y[0]] ^ b(1, 0)] ^ b(0, 0)];
        y[1] = q0[q0[q1[y[1]] ^ b(1, 1)] ^ b(0, 1)];
        y[2] = q1[q1[q0[y[2]] ^ b(1, 2)] ^ b(0, 2)];
        y[3] = q0[q1[q1[y[3]] ^ b(1, 3)] ^ b(0, 3)];
        u32 z = 0;
        for (int i = 0; i < 4; i++) {
            u8 v = 0;
            for (int j = 0; j < 4; j++) v ^= gf(mds[i][j], y[j], 0x169);
            z |= u32(v) << (8 * i);
        }
        return z;
    }

    // The key must be 16, 24 or 32 bytes, since h() reads at least two words of its list. q comes
    // first, then the word lists, and the subkeys last because they go through h().
    explicit reference_cipher(const std::vector<u8>& key) {
        static const u8 rs[4][8] = {{0x01, 0xa4, 0x55, 0x87, 0x5a, 0x58, 0xdb, 0x9e},
                                    {0xa4, 0x56, 0x82, 0xf3, 0x1e, 0xc6, 0x68, 0xe5},
                                    {0x02, 0xa1, 0xfc, 0xc1, 0x47, 0xae, 0x3d, 0x19},
                                    {0xa4, 0x55, 0x87, 0x5a, 0x58, 0xdb, 0x9e, 0x03}};
        make_q();
        size_t k = key.size() / 8;
        std::vector<u32> m(2 * k), me, mo;
        // Copying bytes straight into words gives little-endian values on x86, the order the
        // cipher defines.
        for (size_t i = 0; i < 2 * k; i++) memcpy(&m[i], &key[4 * i], 4);
        for (size_t i = 0; i < k; i++) {
            me.push_back(m[2 * i]);
            mo.push_back(m[2 * i + 1]);
            u32 s = 0;
            for (int r = 0; r < 4; r++) {
                u8 v = 0;
                for (int c = 0; c < 8; c++) v ^= gf(rs[r][c], key[8 * i + c], 0x14d);
                s |= u32(v) << (8 * r);
            }
            // Inserting at the front reverses the order. With a 16-byte key, the word from bytes
            // 0-7 goes in first and the one from bytes 8-15 then lands ahead of it, while me and
            // mo stay in key order.
            s_key.insert(s_key.begin(), s);
        }
        for (u32 i = 0; i < 20; i++) {
            // The multiplication repeats the index in all four bytes: for i = 19 the second input
            // is 39 * 0x01010101 = 0x27272727. The sums below wrap modulo 2^32.
            u32 a = h(2 * i * 0x01010101u, me), b = rol(h((2 * i + 1) * 0x01010101u, mo), 8);
            keys[2 * i] = a + b;
            keys[2 * i + 1] = rol(a + 2 * b, 9);
        }
    }

    std::vector<u8> encrypt(const std::vector<u8>& in) const {
        u32 r[4];
        memcpy(r, in.data(), 16);
        for (int i = 0; i < 4; i++) r[i] ^= keys[i];
        for (int n = 0; n < 16; n++) {
            u32 t0 = h(r[0], s_key), t1 = h(rol(r[1], 8), s_key);
            u32 f0 = t0 + t1 + keys[2 * n + 8], f1 = t0 + 2 * t1 + keys[2 * n + 9];
            // One half is rotated after the XOR and the other before it, so the two are not
            // interchangeable. Placing the new words first and the old r[0], r[1] last is the swap
            // of halves.
            u32 next[4] = {ror(r[2] ^ f0, 1), rol(r[3], 1) ^ f1, r[0], r[1]};
            memcpy(r, next, 16);
        }
        u32 out[4];
        // Starting from r[2] undoes the swap made by the last round before the output whitening.
        for (int i = 0; i < 4; i++) out[i] = r[(i + 2) % 4] ^ keys[i + 4];
        return block(reinterpret_cast<u8*>(out));
    }
};

// The 0xa5 fill makes any word the expansion fails to set hold junk instead of a lucky zero.
twofish_key_context keyed(const std::vector<u8>& key) {
    twofish_key_context ctx;
    memset(&ctx, 0xa5, sizeof ctx);
    EXPECT_EQ(twofish_key_expand(&ctx, key.data(), u32(key.size())), 0);
    return ctx;
}

// EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns one.
std::vector<u8> encrypt(const twofish_key_context& ctx, const std::vector<u8>& in) {
    u8 out[16];
    EXPECT_EQ(twofish_block_encrypt(&ctx, out, in.data()), 1);
    return block(out);
}

std::vector<u8> decrypt(const twofish_key_context& ctx, const std::vector<u8>& in) {
    u8 out[16];
    EXPECT_EQ(twofish_block_decrypt(&ctx, out, in.data()), 1);
    return block(out);
}

struct vector_row {
    const char* key;
    const char* plain;
    const char* cipher;
};
// Row order matters: the in-place test takes row 6, the 256-bit key, by index.
const vector_row published[] = {
    // Zero keys and a zero block, one per key size.
    {"00000000000000000000000000000000", "00000000000000000000000000000000", "9f589f5cf6122c32b6bfec2f2ae8c35a"},
    {"000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
     "efa71f788965bd4453f860178fc19101"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
     "57ff739d4dc92c1bd7fc01700cc8216f"},
    // The 128-bit chain's next links: each key is the plaintext before, each plaintext the
    // ciphertext before.
    {"00000000000000000000000000000000", "9f589f5cf6122c32b6bfec2f2ae8c35a", "d491db16e7b1c39e86cb086b789f5419"},
    {"9f589f5cf6122c32b6bfec2f2ae8c35a", "d491db16e7b1c39e86cb086b789f5419", "019f9809de1711858faac3a3ba20fbc3"},
    // The intermediate-value listing's 192- and 256-bit keys.
    {"0123456789abcdeffedcba98765432100011223344556677", "00000000000000000000000000000000",
     "cfd1d2e5a9be9cdf501f13b892bd2248"},
    {"0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff", "00000000000000000000000000000000",
     "37527be0052334b89f0cfccae87cfa20"},
};

TEST(twofish, published_vectors_encrypt_and_decrypt_exactly) {
    // Decryption starts from the published ciphertext, not from the output of encrypt, so each
    // direction passes or fails by itself.
    for (const auto& v : published) {
        SCOPED_TRACE(v.key);
        auto ctx = keyed(hex(v.key));
        EXPECT_EQ(encrypt(ctx, hex(v.plain)), hex(v.cipher));
        EXPECT_EQ(decrypt(ctx, hex(v.cipher)), hex(v.plain));
    }
}

TEST(twofish, random_keys_and_blocks_match_the_byte_wise_cipher) {
    // The fixed seed makes every run draw the same keys and blocks, so a failure can be repeated.
    std::mt19937 rng(1170);
    for (u32 len : {16u, 24u, 32u}) {
        for (int trial = 0; trial < 20; trial++) {
            std::vector<u8> key(len), in(16);
            for (auto& b : key) b = u8(rng());
            for (auto& b : in) b = u8(rng());
            auto ctx = keyed(key);
            reference_cipher ref(key);
            // Comparing the subkeys before any block separates a key schedule error from one in
            // the rounds.
            ASSERT_EQ(0, memcmp(ctx.whitening, ref.keys, sizeof ctx.whitening));
            ASSERT_EQ(0, memcmp(ctx.round_keys, ref.keys + 8, sizeof ctx.round_keys));
            auto c = encrypt(ctx, in);
            ASSERT_EQ(c, ref.encrypt(in)) << "key length " << len;
            // A round trip alone would miss errors that cancel out between the two directions,
            // hence the further check on a block that did not come from encrypt. Encryption under
            // one key is one-to-one, so only the right decryption can pass it.
            ASSERT_EQ(decrypt(ctx, c), in);
            // Decryption is checked by the reference's encryption of what it gives.
            ASSERT_EQ(ref.encrypt(decrypt(ctx, in)), in);
        }
    }
}

TEST(twofish, transform_entries_and_blocks_in_place) {
    const auto& v = published[6];
    alignas(8) u8 record[cipher_transform_context_offset + sizeof(twofish_key_context)];
    memset(record, 0x3c, sizeof record);
    auto* t = reinterpret_cast<cipher_transform*>(record);
    auto key = hex(v.key);
    // The expansion writes through the same context accessor a transform user would, past the
    // leading bytes filled with 0x3c. Those bytes are checked at the end, after both block calls.
    ASSERT_EQ(twofish_key_expand(cipher_transform_context<twofish_key_context>(t), key.data(), u32(key.size())), 0);
    u8 buf[16];
    memcpy(buf, hex(v.plain).data(), 16);
    twofish_transform_encrypt(t, buf, buf);
    EXPECT_EQ(block(buf), hex(v.cipher));
    twofish_transform_decrypt(t, buf, buf);
    EXPECT_EQ(block(buf), hex(v.plain));
    for (u8 b : std::vector<u8>(record, record + cipher_transform_context_offset)) EXPECT_EQ(b, 0x3c);
}

TEST(twofish, key_lengths_other_than_16_24_32_are_refused) {
    u8 key[64] = {};
    // The largest lengths exceed the 64-byte array, so the length must be rejected before any key
    // byte is read.
    for (u32 len : {0u, 1u, 8u, 15u, 17u, 20u, 23u, 25u, 31u, 33u, 64u, 0xffffffffu}) {
        SCOPED_TRACE(len);
        twofish_key_context ctx;
        memset(&ctx, 0x77, sizeof ctx);
        EXPECT_EQ(twofish_key_expand(&ctx, key, len), -22);
        // The first word of two of the context's arrays still holds the 0x77 fill, showing that a
        // refusal did not start writing them.
        EXPECT_EQ(ctx.whitening[0], 0x77777777u);
        EXPECT_EQ(ctx.s_mds[0][0], 0x77777777u);
    }
}

}  // namespace
}  // namespace kern
