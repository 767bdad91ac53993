// vsnprintf beside the C library's, in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "base/lib/format.h"

namespace {

// Times one mixed format string through the formatter given as template argument, so both rows
// share the same buffer size and arguments.
template <int (*fn)(char*, size_t, const char*, ...)>
void format_mixed(benchmark::State& state) {
    char buf[256];
    int i = 0;
    for (auto _ : state) {
        int n = fn(buf, sizeof buf, "<6>cpu%d: %s at %#010x, %lld bytes (%5.2s) %p", i & 3, "device", 0xc1200000u + i,
                   -123456789012LL * i, "ok", static_cast<void*>(buf));
        benchmark::DoNotOptimize(n);
        // Keeps the buffer's contents observable, so the formatting cannot be dropped as dead
        // stores.
        benchmark::DoNotOptimize(buf);
        i++;
    }
}
// Gives the va_list function the variadic signature the template parameter requires.
int libc_snprintf(char* b, size_t n, const char* f, ...) {
    va_list ap;
    va_start(ap, f);
    int r = ::vsnprintf(b, n, f, ap);
    va_end(ap);
    return r;
}
BENCHMARK(format_mixed<kern::snprintf>)->Name("vsnprintf/kern");
BENCHMARK(format_mixed<libc_snprintf>)->Name("vsnprintf/libc");

}  // namespace
