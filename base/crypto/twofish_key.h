#pragma once
// The Twofish key schedule in the context layout the block routines read
// (x86/crypto/twofish.h): whitening and round keys, and the four S-box tables with the MDS
// matrix folded in.
#include "base/types.h"
#include "x86/crypto/twofish.h"

namespace kern {

// Keys of 16, 24 or 32 bytes; any other length is -22 and leaves the context as it was.
int twofish_key_expand(twofish_key_context* ctx, const u8* key, u32 key_length);

}  // namespace kern
