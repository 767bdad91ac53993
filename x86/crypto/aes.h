#pragma once
// AES block encryption and decryption in assembly (aes_i586.S) on a context whose round keys
// the key schedule (base/crypto/aes_key.h) computed.
#include "base/crypto/cipher_transform.h"
#include "base/types.h"

namespace kern {

// Round keys as little-endian column words; the decryption keys in the order decryption uses
// them: the last encryption key first, the middle ones through InvMixColumns.
struct aes_key_context {
    u32 encrypt_round_keys[60];
    u32 decrypt_round_keys[60];
    u32 key_length;  // in bytes: below 24 ten rounds, 24 twelve, above 24 fourteen
};
static_assert(offsetof(aes_key_context, decrypt_round_keys) == 240);
static_assert(offsetof(aes_key_context, key_length) == 480);
static_assert(sizeof(aes_key_context) == 484);

// Four 256-word tables indexed by one byte. Forward round table k, entry x: the MixColumns
// column of S(x) (bytes 2·S(x), S(x), S(x), 3·S(x)) rotated left by 8k bits; forward last-round
// table k: S(x) in byte k. The inverse tables likewise from the inverse S-box and the
// InvMixColumns column (14·s, 9·s, 13·s, 11·s).
struct alignas(64) aes_table {
    u32 column[4][256];
};

extern "C" {
extern const aes_table aes_forward_tables;
extern const aes_table aes_forward_last_tables;
extern const aes_table aes_inverse_tables;
extern const aes_table aes_inverse_last_tables;

// Source and destination may be the same block.
KERN_ASMLINKAGE void aes_block_encrypt(const aes_key_context* ctx, u8* dst, const u8* src);
KERN_ASMLINKAGE void aes_block_decrypt(const aes_key_context* ctx, u8* dst, const u8* src);
// The same on the context inside a transform record, and on a context as given.
KERN_ASMLINKAGE void aes_transform_encrypt(cipher_transform* t, u8* dst, const u8* src);
KERN_ASMLINKAGE void aes_transform_decrypt(cipher_transform* t, u8* dst, const u8* src);
KERN_ASMLINKAGE void aes_context_encrypt(const aes_key_context* ctx, u8* dst, const u8* src);
KERN_ASMLINKAGE void aes_context_decrypt(const aes_key_context* ctx, u8* dst, const u8* src);
}

}  // namespace kern
