#pragma once
// A fast pseudo-random generator for hashing seeds, jitter and test data. It is NOT
// cryptographic: its output can be predicted from a few samples.
#include "base/types.h"

namespace kern {

u32 random_u32();
void random_bytes_fill(void* buf, size_t len);

}  // namespace kern
