#pragma once
// The half-MD4 transform of the hashed directory index: three MD4-style rounds of eight steps
// over eight input words, added into the four state words. Its results are stored on disk.
#include "base/types.h"

namespace kern {

void md4_half_mix(u32 state[4], const u32 in[8]);

}  // namespace kern
