#pragma once
// What the 64-byte-block digests share: the partial block, the byte count, and the padding
// (0x80, zeros, the bit length big-endian in the last 8 bytes).
#include "base/types.h"

namespace kern {

inline u32 load_be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
inline void store_be32(u8* p, u32 v) {
    p[0] = u8(v >> 24), p[1] = u8(v >> 16), p[2] = u8(v >> 8), p[3] = u8(v);
}
inline u32 rotl32(u32 x, int n) { return (x << n) | (x >> (32 - n)); }

struct digest_block_buffer {
    u8 block[64];
    u64 total;  // bytes fed so far
};

using digest_compress_fn = void (*)(u32* h, const u8* block);

inline void digest_block_feed(digest_block_buffer* b, const u8* data, size_t n, u32* h, digest_compress_fn f) {
    u32 used = u32(b->total & 63);
    b->total += n;
    if (used) {
        u32 take = 64 - used < n ? 64 - used : u32(n);
        __builtin_memcpy(b->block + used, data, take);
        data += take, n -= take, used += take;
        if (used < 64) return;
        f(h, b->block);
    }
    for (; n >= 64; data += 64, n -= 64) f(h, data);
    if (n) __builtin_memcpy(b->block, data, n);
}

inline void digest_block_finish(digest_block_buffer* b, u32* h, digest_compress_fn f) {
    u64 bits = b->total * 8;
    u32 used = u32(b->total & 63);
    b->block[used++] = 0x80;
    if (used > 56) {
        __builtin_memset(b->block + used, 0, 64 - used);
        f(h, b->block);
        used = 0;
    }
    __builtin_memset(b->block + used, 0, 56 - used);
    store_be32(b->block + 56, u32(bits >> 32));
    store_be32(b->block + 60, u32(bits));
    f(h, b->block);
}

}  // namespace kern
