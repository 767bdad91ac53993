#pragma once
// A fast pseudo-random generator for hashing seeds, jitter and test data. It is NOT
// cryptographic: its output can be predicted from a few samples.
#include "base/types.h"

namespace kern {

u32 random_u32();
void random_bytes_fill(void* buf, size_t len);
// A page-aligned address in [start, end - len), or 0 when the range cannot hold len.
uptr random_range(uptr start, uptr end, uptr len);

}  // namespace kern
