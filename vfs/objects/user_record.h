#pragma once
// Stores of fields into user-visible records built in kernel memory: little-endian at any
// byte offset, as the processor keeps them.
#include "base/lib/string.h"
#include "base/types.h"

namespace kern {

inline void record_put16(u8* p, u32 v) {
    u16 x = u16(v);
    memcpy(p, &x, 2);
}
inline void record_put32(u8* p, u32 v) { memcpy(p, &v, 4); }
inline void record_put64(u8* p, u64 v) { memcpy(p, &v, 8); }

}  // namespace kern
