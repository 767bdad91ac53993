#pragma once
// A 32-bit hash of an array of 32-bit words (the mix-and-final construction over three-word
// blocks). Cheap enough to run over a whole page on every visit of the merging scanner.
#include "base/types.h"

namespace kern {

u32 word_hash(const u32* words, u32 count, u32 initial);

}  // namespace kern
