#pragma once
// 64-bit atomics on a 32-bit processor. Every operation is a locked cmpxchg8b: a reader never
// sees the two halves of different writes. (Without x87 or SSE the compiler's __atomic 8-byte
// forms become library calls; the __sync compare-and-swap is emitted inline.)
#include "base/types.h"

namespace kern {

struct atomic_u64 {
    alignas(8) u64 value;
};
static_assert(sizeof(atomic_u64) == 8);

#define KERN_ATOMIC_U64_INIT(v) {(v)}

// Stores v if the value is `expected`; returns the value found.
inline u64 atomic_u64_cmpxchg(atomic_u64* a, u64 expected, u64 v) {
    return __sync_val_compare_and_swap(&a->value, expected, v);
}

inline u64 atomic_u64_read(const atomic_u64* a) {
    // Comparing with 0 and storing 0 changes nothing either way and returns the whole value.
    return atomic_u64_cmpxchg(const_cast<atomic_u64*>(a), 0, 0);
}

namespace atomic64_detail {
// Retries op on the last value seen until the compare-and-swap succeeds; returns {old, new}.
template <typename Op>
inline void update(atomic_u64* a, Op op, u64* old_out, u64* new_out) {
    u64 seen = *reinterpret_cast<volatile u64*>(&a->value);  // a guess; may be torn
    for (;;) {
        u64 next = op(seen);
        u64 found = atomic_u64_cmpxchg(a, seen, next);
        if (found == seen) {
            *old_out = seen;
            *new_out = next;
            return;
        }
        seen = found;
    }
}
}  // namespace atomic64_detail

inline u64 atomic_u64_xchg(atomic_u64* a, u64 v) {
    u64 o, n;
    atomic64_detail::update(a, [v](u64) { return v; }, &o, &n);
    return o;
}
inline void atomic_u64_set(atomic_u64* a, u64 v) { atomic_u64_xchg(a, v); }
inline u64 atomic_u64_add_return(atomic_u64* a, u64 d) {
    u64 o, n;
    atomic64_detail::update(a, [d](u64 x) { return x + d; }, &o, &n);
    return n;
}
inline u64 atomic_u64_sub_return(atomic_u64* a, u64 d) {
    u64 o, n;
    atomic64_detail::update(a, [d](u64 x) { return x - d; }, &o, &n);
    return n;
}
inline void atomic_u64_add(atomic_u64* a, u64 d) { atomic_u64_add_return(a, d); }
inline void atomic_u64_sub(atomic_u64* a, u64 d) { atomic_u64_sub_return(a, d); }
inline u64 atomic_u64_inc_return(atomic_u64* a) { return atomic_u64_add_return(a, 1); }
inline u64 atomic_u64_dec_return(atomic_u64* a) { return atomic_u64_sub_return(a, 1); }

}  // namespace kern
