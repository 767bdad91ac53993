// AES blocks: the FIPS-197 appendix C examples, random keys and blocks against a byte-wise
// cipher written here (state bytes, SubBytes, ShiftRows, MixColumns and their inverses), the
// rounds each key-length value selects, the transform and context entries, and refused keys.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/crypto/aes_field.h"
#include "base/crypto/aes_key.h"
#include "x86/crypto/aes.h"

namespace kern {
namespace {

std::vector<u8> hex(const std::string& s) {
    std::vector<u8> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(u8(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<u8> block(const u8* p) { return std::vector<u8>(p, p + 16); }

// ---- The reference: FIPS-197's Cipher and InvCipher on a byte state, column-major ----

u8 mul(u8 a, u8 b) {
    u8 p = 0;
    for (int i = 0; i < 8; i++, b >>= 1) {
        if (b & 1) p ^= a;
        a = u8((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
    }
    return p;
}

// Nk key words expanded into 4 (rounds + 1) words of four bytes.
std::vector<std::array<u8, 4>> expand(const std::vector<u8>& key, int rounds) {
    int nk = int(key.size()) / 4;
    std::vector<std::array<u8, 4>> w(4 * (rounds + 1));
    for (int i = 0; i < nk; i++) w[i] = {key[4 * i], key[4 * i + 1], key[4 * i + 2], key[4 * i + 3]};
    u8 rcon = 1;
    for (int i = nk; i < 4 * (rounds + 1); i++) {
        auto t = w[i - 1];
        if (i % nk == 0) {
            t = {u8(aes_bytes.sbox[t[1]] ^ rcon), aes_bytes.sbox[t[2]], aes_bytes.sbox[t[3]], aes_bytes.sbox[t[0]]};
            rcon = mul(rcon, 2);
        } else if (nk > 6 && i % nk == 4) {
            for (auto& b : t) b = aes_bytes.sbox[b];
        }
        for (int b = 0; b < 4; b++) w[i][b] = w[i - nk][b] ^ t[b];
    }
    return w;
}

using state = u8[4][4];  // [column][row]

void add_round_key(state s, const std::vector<std::array<u8, 4>>& w, int round) {
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++) s[c][r] ^= w[4 * round + c][r];
}

void mix(state s, const u8 m[4]) {
    for (int c = 0; c < 4; c++) {
        u8 in[4];
        memcpy(in, s[c], 4);
        for (int r = 0; r < 4; r++)
            s[c][r] = mul(in[r], m[0]) ^ mul(in[(r + 1) % 4], m[1]) ^ mul(in[(r + 2) % 4], m[2]) ^
                      mul(in[(r + 3) % 4], m[3]);
    }
}

// Row r moves left by r (right by r when inverse).
void shift_rows(state s, bool inverse) {
    state t;
    memcpy(t, s, 16);
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++) s[c][r] = t[(inverse ? c - r + 4 : c + r) % 4][r];
}

void sub_bytes(state s, const u8* box) {
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++) s[c][r] = box[s[c][r]];
}

std::vector<u8> reference(const std::vector<u8>& key, const std::vector<u8>& in, bool decrypt, int rounds) {
    static const u8 forward[4] = {2, 3, 1, 1}, inverse[4] = {14, 11, 13, 9};
    auto w = expand(key, rounds);
    state s;
    memcpy(s, in.data(), 16);
    if (!decrypt) {
        add_round_key(s, w, 0);
        for (int r = 1; r <= rounds; r++) {
            sub_bytes(s, aes_bytes.sbox);
            shift_rows(s, false);
            if (r != rounds) mix(s, forward);
            add_round_key(s, w, r);
        }
    } else {
        add_round_key(s, w, rounds);
        for (int r = rounds - 1; r >= 0; r--) {
            shift_rows(s, true);
            sub_bytes(s, aes_bytes.inverse_sbox);
            add_round_key(s, w, r);
            if (r != 0) mix(s, inverse);
        }
    }
    return std::vector<u8>(&s[0][0], &s[0][0] + 16);
}

aes_key_context keyed(const std::vector<u8>& key) {
    aes_key_context ctx;
    memset(&ctx, 0xa5, sizeof ctx);
    EXPECT_EQ(aes_key_expand(&ctx, key.data(), u32(key.size())), 0);
    return ctx;
}

std::vector<u8> encrypt(const aes_key_context& ctx, const std::vector<u8>& in) {
    u8 out[16];
    aes_block_encrypt(&ctx, out, in.data());
    return block(out);
}

std::vector<u8> decrypt(const aes_key_context& ctx, const std::vector<u8>& in) {
    u8 out[16];
    aes_block_decrypt(&ctx, out, in.data());
    return block(out);
}

// FIPS-197 appendix C: the same plaintext under 128-, 192- and 256-bit keys.
struct example {
    const char* key;
    const char* cipher;
};
const example appendix_c[] = {
    {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
};
const char* appendix_c_plain = "00112233445566778899aabbccddeeff";

TEST(aes, appendix_c_examples_encrypt_and_decrypt_exactly) {
    for (const auto& e : appendix_c) {
        SCOPED_TRACE(e.key);
        auto ctx = keyed(hex(e.key));
        EXPECT_EQ(ctx.key_length, hex(e.key).size());
        EXPECT_EQ(encrypt(ctx, hex(appendix_c_plain)), hex(e.cipher));
        EXPECT_EQ(decrypt(ctx, hex(e.cipher)), hex(appendix_c_plain));
    }
}

// FIPS-197 appendix A.1: the 128-bit expansion of 2b7e1516... ends with b6630ca6, which the
// decryption schedule uses first; its last word is the key's first.
TEST(aes, appendix_a1_schedule_ends_and_decryption_schedule_reverses_it) {
    auto ctx = keyed(hex("2b7e151628aed2a6abf7158809cf4f3c"));
    EXPECT_EQ(ctx.encrypt_round_keys[0], 0x16157e2bu);
    EXPECT_EQ(ctx.encrypt_round_keys[43], 0xa60c63b6u);
    EXPECT_EQ(ctx.decrypt_round_keys[3], 0xa60c63b6u);
    EXPECT_EQ(ctx.decrypt_round_keys[40], 0x16157e2bu);
}

TEST(aes, random_keys_and_blocks_match_the_byte_wise_cipher) {
    std::mt19937 rng(170);
    for (u32 len : {16u, 24u, 32u}) {
        for (int trial = 0; trial < 50; trial++) {
            std::vector<u8> key(len), in(16);
            for (auto& b : key) b = u8(rng());
            for (auto& b : in) b = u8(rng());
            auto ctx = keyed(key);
            int rounds = int(len / 4 + 6);
            auto c = encrypt(ctx, in);
            ASSERT_EQ(c, reference(key, in, false, rounds)) << "key length " << len;
            ASSERT_EQ(decrypt(ctx, in), reference(key, in, true, rounds)) << "key length " << len;
            ASSERT_EQ(decrypt(ctx, c), in);
        }
    }
}

// The key-length word picks the rounds: below 24 ten, 24 twelve, above 24 fourteen (the
// comparison is unsigned). Each value runs with the schedule of its class's key length.
TEST(aes, key_length_word_selects_the_rounds) {
    struct row {
        u32 field;
        int example;  // appendix C example whose schedule and result it must give
    };
    const row rows[] = {{0, 0}, {1, 0}, {16, 0}, {23, 0}, {24, 1}, {25, 2}, {32, 2}, {0x80000000u, 2}, {0xffffffffu, 2}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.field);
        auto ctx = keyed(hex(appendix_c[r.example].key));
        ctx.key_length = r.field;
        EXPECT_EQ(encrypt(ctx, hex(appendix_c_plain)), hex(appendix_c[r.example].cipher));
        EXPECT_EQ(decrypt(ctx, hex(appendix_c[r.example].cipher)), hex(appendix_c_plain));
    }
}

TEST(aes, transform_and_context_entries_and_blocks_in_place) {
    auto key = hex(appendix_c[1].key);
    auto plain = hex(appendix_c_plain), cipher = hex(appendix_c[1].cipher);
    // A transform record with the context 48 bytes in; the layer's own fields stay untouched.
    alignas(8) u8 record[cipher_transform_context_offset + sizeof(aes_key_context)];
    memset(record, 0x3c, sizeof record);
    auto* t = reinterpret_cast<cipher_transform*>(record);
    ASSERT_EQ(aes_key_expand(cipher_transform_context<aes_key_context>(t), key.data(), u32(key.size())), 0);
    u8 out[16];
    aes_transform_encrypt(t, out, plain.data());
    EXPECT_EQ(block(out), cipher);
    aes_transform_decrypt(t, out, out);
    EXPECT_EQ(block(out), plain);
    for (u8 b : std::vector<u8>(record, record + cipher_transform_context_offset)) EXPECT_EQ(b, 0x3c);

    auto ctx = keyed(key);
    u8 buf[16];
    memcpy(buf, plain.data(), 16);
    aes_context_encrypt(&ctx, buf, buf);
    EXPECT_EQ(block(buf), cipher);
    aes_context_decrypt(&ctx, buf, buf);
    EXPECT_EQ(block(buf), plain);
    aes_block_encrypt(&ctx, buf, buf);
    EXPECT_EQ(block(buf), cipher);
}

TEST(aes, key_lengths_other_than_16_24_32_are_refused) {
    u8 key[64] = {};
    for (u32 len : {0u, 1u, 8u, 15u, 17u, 20u, 23u, 25u, 31u, 33u, 64u, 0xffffffffu}) {
        SCOPED_TRACE(len);
        aes_key_context ctx;
        memset(&ctx, 0x77, sizeof ctx);
        EXPECT_EQ(aes_key_expand(&ctx, key, len), -22);
        EXPECT_EQ(ctx.key_length, 0x77777777u);
        EXPECT_EQ(ctx.encrypt_round_keys[0], 0x77777777u);
    }
}

// The tables as the round description defines them, spot-checked against FIPS-197's S-box
// (S(0x00) = 0x63, S(0x53) = 0xed) and its MixColumns.
TEST(aes, tables_hold_the_mixed_sbox_columns) {
    EXPECT_EQ(aes_bytes.sbox[0x00], 0x63);
    EXPECT_EQ(aes_bytes.sbox[0x53], 0xed);
    EXPECT_EQ(aes_bytes.inverse_sbox[0xed], 0x53);
    // S(0) = 0x63: 2·0x63 = 0xc6, 3·0x63 = 0xa5.
    EXPECT_EQ(aes_forward_tables.column[0][0], 0xa56363c6u);
    EXPECT_EQ(aes_forward_tables.column[1][0], 0x6363c6a5u);
    EXPECT_EQ(aes_forward_last_tables.column[2][0x53], 0x00ed0000u);
    // Inverse S(0) = 0x52: 14·0x52 = 0x51, 9·0x52 = 0xf4, 13·0x52 = 0xa7, 11·0x52 = 0x50.
    EXPECT_EQ(aes_inverse_tables.column[0][0], 0x50a7f451u);
    EXPECT_EQ(aes_inverse_tables.column[3][0], 0x5150a7f4u);
    EXPECT_EQ(aes_inverse_last_tables.column[0][0], 0x52u);
}

}  // namespace
}  // namespace kern
