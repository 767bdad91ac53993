// memcpy, memset, memmove and the user copy as the image runs them (the sequences of
// byte_moves.h in the form this processor gets), beside the C library's at the same sizes.
// The words rows force the form a processor without fast short moves gets.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base/lib/byte_moves.h"
#include "base/lib/string.h"
#include "base/user_copy.h"

namespace {

using kern::move_form;

const char* form_name(move_form f) { return f == move_form::fast_short ? "fast_short" : "words"; }

// fn(dst, src, n); memmove's rows move n bytes up by n / 2 within one buffer (the destination
// starts inside the source, so the move runs backwards).
template <void (*fn)(void*, const void*, size_t), bool overlap = false>
void bytes(benchmark::State& state) {
    size_t n = size_t(state.range(0));
    std::vector<char> src(2 * n + 64, 'x'), dst(n + 64);
    char* d = overlap ? src.data() + n / 2 : dst.data();
    for (auto _ : state) {
        fn(d, src.data(), n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
    state.SetLabel(form_name(kern::byte_move_form));
}

void kern_memcpy(void* d, const void* s, size_t n) { kern::memcpy(d, s, n); }
void words_memcpy(void* d, const void* s, size_t n) { kern::move_forward(d, s, n, move_form::words); }
void libc_memcpy(void* d, const void* s, size_t n) { ::memcpy(d, s, n); }
void kern_memmove(void* d, const void* s, size_t n) { kern::memmove(d, s, n); }
void words_memmove(void* d, const void* s, size_t n) { kern::move(d, s, n, move_form::words); }
void libc_memmove(void* d, const void* s, size_t n) { ::memmove(d, s, n); }
void kern_memset(void* d, const void*, size_t n) { kern::memset(d, 0x5a, n); }
void words_memset(void* d, const void*, size_t n) { kern::fill(d, 0x5a, n, move_form::words); }
void libc_memset(void* d, const void*, size_t n) { ::memset(d, 0x5a, n); }
// The floor of memmove's rows: what a move must do with the general registers alone, as kernel
// code may use no vector registers (the C library's move does): two 4-byte words a round, last
// first, each round's loads before its stores (the rows' overlap is n / 2, far over 8 bytes).
// Written out so that no compiler turns it into a library call or widens it.
void scalar_floor_memmove(void* d, const void* s, size_t n) {
    if (n < 8) return;
    asm volatile(
        "1:\n\t"
        "movl -4(%[s],%[n]), %%eax\n\t"
        "movl -8(%[s],%[n]), %%edx\n\t"
        "movl %%eax, -4(%[d],%[n])\n\t"
        "movl %%edx, -8(%[d],%[n])\n\t"
        "subl $8, %[n]\n\t"
        "jnz 1b"
        : [n] "+r"(n)
        : [s] "r"(s), [d] "r"(d)
        : "eax", "edx", "memory", "cc");
}
void kern_user_copy(void* d, const void* s, size_t n) { kern::copy_from_user_space_nocheck(d, s, kern::u32(n)); }
void words_user_copy(void* d, const void* s, size_t n) { kern::user_move(d, s, kern::u32(n), move_form::words); }

#define MOVE_SIZES ->Arg(16)->Arg(256)->Arg(4096)->Arg(65536)
BENCHMARK(bytes<kern_memcpy>)->Name("memcpy/kern") MOVE_SIZES;
BENCHMARK(bytes<words_memcpy>)->Name("memcpy/words") MOVE_SIZES;
BENCHMARK(bytes<libc_memcpy>)->Name("memcpy/libc") MOVE_SIZES;
BENCHMARK(bytes<kern_memmove, true>)->Name("memmove/kern") MOVE_SIZES;
BENCHMARK(bytes<words_memmove, true>)->Name("memmove/words") MOVE_SIZES;
BENCHMARK(bytes<libc_memmove, true>)->Name("memmove/libc") MOVE_SIZES;
BENCHMARK(bytes<scalar_floor_memmove, true>)->Name("memmove/scalar_floor") MOVE_SIZES;
BENCHMARK(bytes<kern_memset>)->Name("memset/kern") MOVE_SIZES;
BENCHMARK(bytes<words_memset>)->Name("memset/words") MOVE_SIZES;
BENCHMARK(bytes<libc_memset>)->Name("memset/libc") MOVE_SIZES;
BENCHMARK(bytes<kern_user_copy>)->Name("user_copy/kern") MOVE_SIZES;
BENCHMARK(bytes<words_user_copy>)->Name("user_copy/words") MOVE_SIZES;

}  // namespace
