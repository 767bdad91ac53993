#pragma once
// Twofish block encryption and decryption in assembly (twofish_i586.S) on a context the key
// schedule (base/crypto/twofish_key.h) filled.
#include "base/crypto/cipher_transform.h"
#include "base/types.h"

namespace kern {

struct twofish_key_context {
    u32 s_mds[4][256];    // table j, entry x: MDS column j times key-dependent S-box j of x
    u32 whitening[8];     // 0..3 on the input, 4..7 on the output
    u32 round_keys[32];   // two per round
};
static_assert(offsetof(twofish_key_context, whitening) == 4096);
static_assert(offsetof(twofish_key_context, round_keys) == 4128);
static_assert(sizeof(twofish_key_context) == 4256);

extern "C" {
// Both return 1. Source and destination may be the same block.
KERN_ASMLINKAGE int twofish_block_encrypt(const twofish_key_context* ctx, u8* dst, const u8* src);
KERN_ASMLINKAGE int twofish_block_decrypt(const twofish_key_context* ctx, u8* dst, const u8* src);
// The same on the context inside a transform record.
KERN_ASMLINKAGE void twofish_transform_encrypt(cipher_transform* t, u8* dst, const u8* src);
KERN_ASMLINKAGE void twofish_transform_decrypt(cipher_transform* t, u8* dst, const u8* src);
}

}  // namespace kern
