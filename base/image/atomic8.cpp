// Eight-byte atomics for the compiler's own calls. Without SSE or x87 an i686 has no atomic
// 64-bit load or store, so the compiler calls these library routines; each is a lock cmpxchg8b
// loop. The compiler passes their arguments with the image's register convention, so they are
// ordinary functions compiled with the image's flags; the asm labels give them the library
// names without clashing with the compiler's own declarations of those names.
#include "base/types.h"

using kern::u32;
using kern::u64;

namespace {

inline u64 cas8(volatile u64* p, u64 expected, u64 desired) {
    u64 prev;
    asm volatile("lock cmpxchg8b %1"
                 : "=A"(prev), "+m"(*p)
                 : "0"(expected), "b"(u32(desired)), "c"(u32(desired >> 32))
                 : "memory", "cc");
    return prev;
}

template <typename F>
inline u64 update8(volatile void* v, F f, bool return_new) {
    auto* p = static_cast<volatile u64*>(v);
    u64 old = cas8(p, 0, 0);
    for (;;) {
        u64 next = f(old);
        u64 seen = cas8(p, old, next);
        if (seen == old) return return_new ? next : old;
        old = seen;
    }
}

}  // namespace

#define ATOMIC8(name) __asm__(#name) __attribute__((used))

// cmpxchg8b writes back what it read when the comparison fails, so a load with a dummy
// expectation of 0 returns the current value either way.
extern "C" u64 atomic8_load(const volatile void* p, int) ATOMIC8(__atomic_load_8);
u64 atomic8_load(const volatile void* p, int) {
    return cas8(const_cast<volatile u64*>(static_cast<const volatile u64*>(p)), 0, 0);
}

extern "C" void atomic8_store(volatile void* p, u64 v, int) ATOMIC8(__atomic_store_8);
void atomic8_store(volatile void* p, u64 v, int) { update8(p, [v](u64) { return v; }, false); }

extern "C" u64 atomic8_exchange(volatile void* p, u64 v, int) ATOMIC8(__atomic_exchange_8);
u64 atomic8_exchange(volatile void* p, u64 v, int) { return update8(p, [v](u64) { return v; }, false); }

extern "C" bool atomic8_compare_exchange(volatile void* p, void* expected, u64 desired, bool, int, int)
    ATOMIC8(__atomic_compare_exchange_8);
bool atomic8_compare_exchange(volatile void* p, void* expected, u64 desired, bool, int, int) {
    auto* e = static_cast<u64*>(expected);
    u64 seen = cas8(static_cast<volatile u64*>(p), *e, desired);
    if (seen == *e) return true;
    *e = seen;
    return false;
}

#define ATOMIC8_RMW(op, expr)                                                          \
    extern "C" u64 atomic8_fetch_##op(volatile void* p, u64 v, int) ATOMIC8(__atomic_fetch_##op##_8); \
    u64 atomic8_fetch_##op(volatile void* p, u64 v, int) {                             \
        return update8(p, [v](u64 o) { return expr; }, false);                         \
    }                                                                                  \
    extern "C" u64 atomic8_##op##_fetch(volatile void* p, u64 v, int) ATOMIC8(__atomic_##op##_fetch_8); \
    u64 atomic8_##op##_fetch(volatile void* p, u64 v, int) {                           \
        return update8(p, [v](u64 o) { return expr; }, true);                          \
    }

ATOMIC8_RMW(add, o + v)
ATOMIC8_RMW(sub, o - v)
ATOMIC8_RMW(and, o & v)
ATOMIC8_RMW(or, o | v)
ATOMIC8_RMW(xor, o ^ v)
