// Timer costs beside an ordered std::multimap of the same timers, in the same run:
// - wheel add+cancel with 10 and 10,000 timers pending (constant time: the 10,000 case within
//   1.5x of the 10 case, and at most half the multimap's cost at 10,000);
// - expiry cost per timer (not above the multimap's pop of the first entry);
// - precise start+cancel with 10 and 10,000 pending (logarithmic, within 1.5x);
// - mono_time_ns against its floor: one counter read with the 64-bit multiply and shift.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <vector>

#include "irq_time/time/clock_source.h"
#include "irq_time/timers/precise_timer.h"
#include "irq_time/time/tick.h"
#include "irq_time/time/timekeeping.h"
#include "irq_time/timers/wheel_timer.h"

namespace kern {
namespace {

// Times the timer wheel, the precise timers and the monotonic clock, each beside a simpler
// equivalent or at two loads. The add and cancel cases first fill the structure with pending
// timers, then time one extra timer going in and out. The expiry cases load 10,000 timers untimed
// and time only the ticks that fire them. All of them share global state (tick_count, the timer
// bases, the current clock source), so each case sets up what it uses before its loop.
void nothing(u32) {}
int nothing_precise(precise_timer*) { return precise_done; }

// The fixed seed gives the wheel and the multimap identical delays for the same n and span. Values
// run from 1 to span, so none is due at tick 0.
std::vector<u32> random_delays(size_t n, u32 span) {
    std::mt19937 rng(1);
    std::vector<u32> d(n);
    for (auto& x : d) x = 1 + rng() % span;
    return d;
}

void wheel_add_cancel(benchmark::State& state) {
    size_t n = size_t(state.range(0));
    // With the tick at 0, a delay and the absolute expiry tick are the same number, so delays[i]
    // is passed on unchanged.
    tick_count = 0;
    wheel_base_init(0);
    std::vector<wheel_timer> pending(n);
    auto delays = random_delays(n, 100000);
    for (size_t i = 0; i < n; i++) {
        pending[i].callback = nothing;
        wheel_timer_init(&pending[i]);
        timer_modify_pinned(&pending[i], delays[i]);
    }
    wheel_timer t;
    t.callback = nothing;
    wheel_timer_init(&t);
    u32 k = 0;
    for (auto _ : state) {
        // 7919 shares no factor with 100000, so successive expiries scatter over the whole range:
        // 1, 7920, 15839 and so on. Unsigned wrap of the product only changes the sequence, not
        // its range.
        timer_modify_pinned(&t, 1 + (k++ * 7919) % 100000);
        timer_cancel(&t);
    }
    // The wheel links the timers in place, so they must leave it before the vector frees their
    // memory.
    for (auto& p : pending) timer_cancel(&p);
}
BENCHMARK(wheel_add_cancel)->Arg(10)->Arg(10000);

void multimap_add_cancel(benchmark::State& state) {
    size_t n = size_t(state.range(0));
    std::multimap<u32, void*> m;
    auto delays = random_delays(n, 100000);
    for (size_t i = 0; i < n; i++) m.emplace(delays[i], nullptr);
    u32 k = 0;
    for (auto _ : state) {
        auto it = m.emplace(1 + (k++ * 7919) % 100000, nullptr);
        // Erasing by iterator needs no second search, so the multimap pays for one ordered
        // insertion and the node's allocation and release.
        m.erase(it);
    }
}
BENCHMARK(multimap_add_cancel)->Arg(10)->Arg(10000);

// 10,000 timers over 1,000 ticks, run tick by tick; cost per timer fired.
void wheel_expiry(benchmark::State& state) {
    constexpr size_t n = 10000;
    std::vector<wheel_timer> timers(n);
    auto delays = random_delays(n, 1000);
    for (auto _ : state) {
        state.PauseTiming();
        // Rewinds the tick together with the wheel, so that delays of 1 to 1000 lie ahead again in
        // every iteration.
        tick_count = 0;
        wheel_base_init(0);
        for (size_t i = 0; i < n; i++) {
            timers[i].callback = nothing;
            wheel_timer_init(&timers[i]);
            timer_modify_pinned(&timers[i], delays[i]);
        }
        state.ResumeTiming();
        for (u32 tck = 1; tck <= 1000; tck++) {
            // The loop plays the timer interrupt: it advances the tick by one before each run, so
            // timers fire in about ten per tick.
            tick_count = tck;
            wheel_run_expired();
        }
    }
    // Counts timers, not iterations, so the reported rate also spreads the cost of the 1,000 wheel
    // runs over the 10,000 timers.
    state.SetItemsProcessed(s64(state.iterations()) * s64(n));
}
BENCHMARK(wheel_expiry);

void multimap_expiry(benchmark::State& state) {
    constexpr size_t n = 10000;
    auto delays = random_delays(n, 1000);
    for (auto _ : state) {
        state.PauseTiming();
        std::multimap<u32, void (*)(u32)> m;
        for (size_t i = 0; i < n; i++) m.emplace(delays[i], nothing);
        state.ResumeTiming();
        for (u32 tck = 1; tck <= 1000; tck++) {
            while (!m.empty() && m.begin()->first <= tck) {
                // The callback is copied out before the erase destroys its node, then called
                // through the pointer as a timer's would be.
                auto fn = m.begin()->second;
                m.erase(m.begin());
                fn(0);
            }
        }
    }
    state.SetItemsProcessed(s64(state.iterations()) * s64(n));
}
BENCHMARK(multimap_expiry);

void precise_start_cancel(benchmark::State& state) {
    size_t n = size_t(state.range(0));
    time_keeping_start(&tick_clock_source, {0, 0});
    precise_cpu_base_init(0);
    std::vector<precise_timer> pending(n);
    auto delays = random_delays(n, 1'000'000);
    for (size_t i = 0; i < n; i++) {
        precise_timer_init(&pending[i], clock_id_monotonic, precise_mode_abs);
        pending[i].routine = nothing_precise;
        // Expiries are absolute nanoseconds, from 1000 up to 1'000'000'000, that is 1 microsecond
        // to 1 second after the clock's start at zero.
        precise_timer_start(&pending[i], s64(delays[i]) * 1000, precise_mode_abs);
    }
    precise_timer t;
    precise_timer_init(&t, clock_id_monotonic, precise_mode_abs);
    t.routine = nothing_precise;
    u32 k = 0;
    for (auto _ : state) {
        precise_timer_start(&t, s64(1 + (k++ * 7919) % 1'000'000) * 1000, precise_mode_abs);
        precise_timer_cancel(&t);
    }
    for (auto& p : pending) precise_timer_cancel(&p);
}
BENCHMARK(precise_start_cancel)->Arg(10)->Arg(10000);

inline u64 rdtsc() {
    u32 lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return (u64(hi) << 32) | lo;
}
u64 read_rdtsc(clock_source_record*) { return rdtsc(); }

clock_source_record bench_tsc = {.read = read_rdtsc, .mask = ~0ull, .name = "bench-tsc"};

void mono_time_ns_read(benchmark::State& state) {
    // The rate is a fixed figure, not a calibrated one: the times read may be off, but the cost of
    // reading them is what counts.
    clock_source_set_freq(&bench_tsc, 1000, 2'000'000);
    time_keeping_start(&bench_tsc, {0, 0});
    for (auto _ : state) benchmark::DoNotOptimize(mono_time_ns());
    // Puts the tick source back so that later cases don't run on the bench's counter.
    time_keeping_start(&tick_clock_source, {0, 0});
}
BENCHMARK(mono_time_ns_read);

void mono_time_floor(benchmark::State& state) {
    clock_source_set_freq(&bench_tsc, 1000, 2'000'000);
    u64 last = rdtsc();
    u32 mult = bench_tsc.multiplier, shift = bench_tsc.shift;
    // Keeps the compiler from treating the factor and the shift as known constants, which would
    // make the floor cheaper than a real conversion.
    benchmark::DoNotOptimize(mult);
    benchmark::DoNotOptimize(shift);
    // The start value stays fixed, so the product may wrap in a long run. The result is only
    // consumed, never checked.
    for (auto _ : state) benchmark::DoNotOptimize(((rdtsc() - last) * mult) >> shift);
}
BENCHMARK(mono_time_floor);

}  // namespace
}  // namespace kern
