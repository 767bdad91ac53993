#pragma once
// The AES key schedule in the context layout the block routines read (x86/crypto/aes.h).
#include "base/types.h"
#include "x86/crypto/aes.h"

namespace kern {

// Expands a 16-, 24- or 32-byte key into both round-key schedules; any other length is -22 and
// leaves the context as it was.
int aes_key_expand(aes_key_context* ctx, const u8* key, u32 key_length);

}  // namespace kern
