// Big-integer arithmetic kept plain: a modular product is built by doubling and adding
// (one bit of the multiplier at a time, reduced at each step), which needs no division and
// is quick enough for the few signature checks a module load makes.
#include "base/crypto/big_integer.h"

#include "base/lib/string.h"
#include "memory/objects/sized_alloc.h"

namespace kern {

namespace {

big_integer* big_integer_alloc(u32 count) {
    u32 n = count ? count : 1;
    auto* b = static_cast<big_integer*>(sized_alloc(sizeof(big_integer) + n * 4, alloc_kernel));
    if (!b) return nullptr;
    b->count = n;
    b->words = reinterpret_cast<u32*>(b + 1);
    memset(b->words, 0, n * 4);
    return b;
}

u32 word_at(const big_integer* b, u32 i) { return i < b->count ? b->words[i] : 0; }

// The helpers below work on word arrays of one length n.
int words_compare(const u32* a, const u32* b, u32 n) {
    for (u32 i = n; i-- > 0;)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

// a -= b; the borrow out.
u32 words_subtract(u32* a, const u32* b, u32 n) {
    u32 borrow = 0;
    for (u32 i = 0; i < n; i++) {
        u64 d = u64(a[i]) - b[i] - borrow;
        a[i] = u32(d);
        borrow = u32(d >> 63);
    }
    return borrow;
}

// a += b; the carry out.
u32 words_add(u32* a, const u32* b, u32 n) {
    u32 carry = 0;
    for (u32 i = 0; i < n; i++) {
        u64 s = u64(a[i]) + b[i] + carry;
        a[i] = u32(s);
        carry = u32(s >> 32);
    }
    return carry;
}

// a = (a + b) mod m, for a and b below m.
void add_mod(u32* a, const u32* b, const u32* m, u32 n) {
    u32 carry = words_add(a, b, n);
    if (carry || words_compare(a, m, n) >= 0) words_subtract(a, m, n);
}

// r = a * b mod m (a, b below m; r distinct from both): double r, then add b, per bit of a
// from the top.
void mul_mod(u32* r, const u32* a, const u32* b, const u32* m, u32 n) {
    memset(r, 0, n * 4);
    for (u32 i = n * 32; i-- > 0;) {
        add_mod(r, r, m, n);
        if (a[i / 32] >> (i % 32) & 1) add_mod(r, b, m, n);
    }
}

}  // namespace

big_integer* big_integer_from_bytes(const u8* bytes, size_t length) {
    while (length && !*bytes) bytes++, length--;
    big_integer* b = big_integer_alloc(u32((length + 3) / 4));
    if (!b) return nullptr;
    for (size_t i = 0; i < length; i++) {
        size_t bit = (length - 1 - i) * 8;
        b->words[bit / 32] |= u32(bytes[i]) << (bit % 32);
    }
    return b;
}

big_integer* big_integer_zero(u32 words) { return big_integer_alloc(words); }

void big_integer_free(big_integer* n) { object_free(n); }

u32 big_integer_bits(const big_integer* n) {
    for (u32 i = n->count; i-- > 0;)
        if (n->words[i]) return i * 32 + 32 - u32(__builtin_clz(n->words[i]));
    return 0;
}

int big_integer_to_bytes(const big_integer* n, u8* out, size_t length) {
    if (big_integer_bits(n) > length * 8) return -eoverflow;
    for (size_t i = 0; i < length; i++) {
        size_t bit = (length - 1 - i) * 8;
        out[i] = bit / 32 < n->count ? u8(n->words[bit / 32] >> (bit % 32)) : 0;
    }
    return 0;
}

int big_integer_compare(const big_integer* a, const big_integer* b) {
    u32 n = a->count > b->count ? a->count : b->count;
    for (u32 i = n; i-- > 0;) {
        u32 x = word_at(a, i), y = word_at(b, i);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

int big_integer_mod_exp(big_integer* result, const big_integer* base, const big_integer* exponent,
                        const big_integer* modulus) {
    u32 bits = big_integer_bits(modulus);
    if (bits < 2) return -einval;
    u32 n = (bits + 31) / 32;
    if (result->count < n || big_integer_compare(base, modulus) >= 0) return -einval;
    // One block: the modulus, the base, the running power and a scratch product.
    auto* w = static_cast<u32*>(sized_alloc(n * 4 * 4, alloc_kernel));
    if (!w) return -enomem;
    u32 *m = w, *b = w + n, *acc = w + 2 * n, *tmp = w + 3 * n;
    for (u32 i = 0; i < n; i++) m[i] = word_at(modulus, i), b[i] = word_at(base, i), acc[i] = 0;
    acc[0] = 1;
    // Left to right over the exponent: square, then multiply when the bit is set.
    for (u32 i = big_integer_bits(exponent); i-- > 0;) {
        mul_mod(tmp, acc, acc, m, n);
        memcpy(acc, tmp, n * 4);
        if (exponent->words[i / 32] >> (i % 32) & 1) {
            mul_mod(tmp, acc, b, m, n);
            memcpy(acc, tmp, n * 4);
        }
    }
    memset(result->words, 0, result->count * 4);
    memcpy(result->words, acc, n * 4);
    object_free_zeroed(w);
    return 0;
}

}  // namespace kern
