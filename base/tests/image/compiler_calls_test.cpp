// The compiler turns 64-bit / and % into calls with the image's register convention; these
// cases go through those calls (the operands are opaque to the optimiser).
#include "base/image_test.h"
#include "base/types.h"

namespace kern {
namespace {

template <typename T>
T opaque(T v) {
    // The read-write memory operand makes the compiler assume v may have changed here. Without it
    // the constants could be folded and no division call made.
    asm volatile("" : "+m"(v));
    return v;
}

struct div_case {
    s64 a, b, q, r;
};

// Quotients truncate toward zero and remainders take the dividend's sign: -7 / 2 is -3, remainder
// -1. The last row spells the lowest s64 as a subtraction because its magnitude does not fit the
// type.
constexpr div_case signed_cases[] = {
    {7, 2, 3, 1},
    {-7, 2, -3, -1},
    {7, -2, -3, 1},
    {-7, -2, 3, -1},
    {0x123456789abcdefLL, 0x10000, 0x123456789abLL, 0xcdef},
    {-0x7fffffffffffffffLL - 1, 3, -3074457345618258602LL, -2},
};

KERN_IMAGE_TEST(divide64_signed_through_compiler_calls) {
    for (const auto& c : signed_cases) {
        s64 a = opaque(c.a), b = opaque(c.b);
        s64 q = a / b, r = a % b;
        image_expect_eq(q, c.q);
        image_expect_eq(r, c.r);
    }
}

KERN_IMAGE_TEST(divide64_unsigned_through_compiler_calls) {
    // The divisor is wider than 32 bits, and dividing the high halves alone gives 0xfedcba98, one
    // too many; the exact quotient is 0xfedcba97.
    u64 a = opaque(0xfedcba9876543210ULL), b = opaque(0x100000001ULL);
    u64 q = a / b, r = a % b;
    image_expect_eq(q, 0xfedcba97ULL);
    image_expect_eq(r, 0x77777779ULL);
    image_expect_eq(q * b + r, a);
    // Here the divisor fits in 32 bits but the quotient does not.
    u64 small = opaque(1000000007ULL);
    image_expect_eq(a / small * small + a % small, a);
}

// Eight-byte atomics are library calls in this build (no atomic 64-bit load without SSE/x87).
KERN_IMAGE_TEST(atomic64_through_compiler_calls) {
    static u64 word;
    u64* p = opaque(&word);
    __atomic_store_n(p, 0x1122334455667788ULL, __ATOMIC_SEQ_CST);
    image_expect_eq(__atomic_load_n(p, __ATOMIC_SEQ_CST), 0x1122334455667788ULL);
    image_expect_eq(__atomic_fetch_add(p, 0x100000000ULL, __ATOMIC_SEQ_CST), 0x1122334455667788ULL);
    // The low half 0x55667788 plus 0xffffffff carries, taking the high half from 0x11223345 to
    // 0x11223346.
    image_expect_eq(__atomic_add_fetch(p, 0xffffffffULL, __ATOMIC_SEQ_CST), 0x1122334655667787ULL);
    image_expect_eq(__atomic_exchange_n(p, 5ULL, __ATOMIC_SEQ_CST), 0x1122334655667787ULL);
    u64 expected = 4;
    // The failed exchange writes the current value, 5, into expected, which is why the same call
    // succeeds next.
    image_expect(!__atomic_compare_exchange_n(p, &expected, 9ULL, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
    image_expect_eq(expected, 5ULL);
    image_expect(__atomic_compare_exchange_n(p, &expected, 9ULL, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
    // 9 - 10 borrows through both halves and leaves all bits set.
    image_expect_eq(__atomic_sub_fetch(p, 10ULL, __ATOMIC_SEQ_CST), ~0ULL);
    image_expect_eq(__atomic_fetch_and(p, 0xff00ULL, __ATOMIC_SEQ_CST), ~0ULL);
    image_expect_eq(__atomic_or_fetch(p, 1ULL << 40, __ATOMIC_SEQ_CST), 0xff00ULL | (1ULL << 40));
}

KERN_IMAGE_TEST(popcount_through_compiler_call) {
    image_expect_eq(__builtin_popcount(opaque(0u)), 0);
    image_expect_eq(__builtin_popcount(opaque(0xffffffffu)), 32);
    image_expect_eq(__builtin_popcount(opaque(0x80000001u)), 2);
}

}  // namespace
}  // namespace kern
