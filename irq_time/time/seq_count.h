#pragma once
// A sequence count beside data that writers change under their own lock: the count is odd
// while a writer works, and a reader retries when it changed during its read.
//
//   writer (lock held): seq++ (odd), change, seq++ (even)
//   reader: s = begin() waits for even, read, retry(s)?  again
#include "base/hw.h"
#include "base/types.h"

namespace kern {

inline u32 seq_read_begin(const u32* seq) {
    for (;;) {
        u32 s = __atomic_load_n(seq, __ATOMIC_ACQUIRE);
        if (!(s & 1)) return s;
        cpu_relax();
    }
}
inline bool seq_read_retry(const u32* seq, u32 s) {
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return __atomic_load_n(seq, __ATOMIC_RELAXED) != s;
}
inline void seq_write_begin(u32* seq) {
    __atomic_store_n(seq, *seq + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}
inline void seq_write_end(u32* seq) { __atomic_store_n(seq, *seq + 1, __ATOMIC_RELEASE); }

}  // namespace kern
