// A trace site with no probe attached beside its floor: one load and test of a volatile word
// with the same out-of-line call behind it (so that both loops are laid out alike).
#include <benchmark/benchmark.h>

#include "trace/tracepoint.h"

namespace {

using namespace kern;

tracepoint_record idle_site = {"bench_idle_site", 0, nullptr, nullptr, nullptr};
volatile s32 floor_word = 0;

__attribute__((noinline, cold)) void never_called(u32 a) { benchmark::DoNotOptimize(a); }

void tracepoint_site_off(benchmark::State& state) {
    u32 i = 0;
    for (auto _ : state) {
        tracepoint_fire(idle_site, i++);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(tracepoint_site_off);

void tracepoint_floor_volatile_test(benchmark::State& state) {
    u32 i = 0;
    for (auto _ : state) {
        if (__builtin_expect(floor_word != 0, 0)) never_called(i);
        i++;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(tracepoint_floor_volatile_test);

}  // namespace
