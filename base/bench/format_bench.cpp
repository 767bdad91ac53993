// vsnprintf and memcpy beside the C library's, in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "base/lib/format.h"
#include "base/lib/string.h"

namespace {

template <int (*fn)(char*, size_t, const char*, ...)>
void format_mixed(benchmark::State& state) {
    char buf[256];
    int i = 0;
    for (auto _ : state) {
        int n = fn(buf, sizeof buf, "<6>cpu%d: %s at %#010x, %lld bytes (%5.2s) %p", i & 3, "device", 0xc1200000u + i,
                   -123456789012LL * i, "ok", static_cast<void*>(buf));
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
        i++;
    }
}
int libc_snprintf(char* b, size_t n, const char* f, ...) {
    va_list ap;
    va_start(ap, f);
    int r = ::vsnprintf(b, n, f, ap);
    va_end(ap);
    return r;
}
BENCHMARK(format_mixed<kern::snprintf>)->Name("vsnprintf/kern");
BENCHMARK(format_mixed<libc_snprintf>)->Name("vsnprintf/libc");

template <void* (*fn)(void*, const void*, size_t)>
void copy(benchmark::State& state) {
    size_t n = size_t(state.range(0));
    std::vector<char> src(n + 8, 'x'), dst(n + 8);
    for (auto _ : state) {
        fn(dst.data(), src.data(), n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
void* libc_memcpy(void* d, const void* s, size_t n) { return ::memcpy(d, s, n); }
BENCHMARK(copy<kern::memcpy>)->Name("memcpy/kern")->Arg(16)->Arg(256)->Arg(4096)->Arg(65536);
BENCHMARK(copy<libc_memcpy>)->Name("memcpy/libc")->Arg(16)->Arg(256)->Arg(4096)->Arg(65536);

}  // namespace
