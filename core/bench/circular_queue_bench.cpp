// The circular queue's element copies: 64-byte chunks put and taken through a 4 KB queue of
// bytes, its counters started near 2^32 and 32 bytes before the buffer end so that one chunk
// in 64 splits at the wrap. The floor does the same two copies with the split written out by
// hand, so the figure is what the queue's bookkeeping costs.
#include <benchmark/benchmark.h>

#include "base/lib/string.h"
#include "core/kernel/circular_queue.h"

namespace {

constexpr unsigned queue_bytes = 4096, chunk = 64;
constexpr unsigned start = 0u - chunk / 2;

alignas(64) unsigned char buffer[queue_bytes];
alignas(64) unsigned char source[chunk], destination[chunk];

void fifo_put_take(benchmark::State& state) {
    kern::circular_queue q;
    kern::fifo_init_buffer(&q, buffer, queue_bytes, 1);
    q.input = q.output = start;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kern::fifo_put(&q, source, chunk));
        benchmark::DoNotOptimize(kern::fifo_take(&q, destination, chunk));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * chunk);
}
BENCHMARK(fifo_put_take);

// The same copies through kern::memcpy at the same positions, split at the end by hand.
void fifo_put_take_floor(benchmark::State& state) {
    unsigned in = start, out = start;
    for (auto _ : state) {
        unsigned at = in & (queue_bytes - 1);
        unsigned first = queue_bytes - at < chunk ? queue_bytes - at : chunk;
        kern::memcpy(buffer + at, source, first);
        if (first < chunk) kern::memcpy(buffer, source + first, chunk - first);
        in += chunk;
        at = out & (queue_bytes - 1);
        first = queue_bytes - at < chunk ? queue_bytes - at : chunk;
        kern::memcpy(destination, buffer + at, first);
        if (first < chunk) kern::memcpy(destination + first, buffer, chunk - first);
        out += chunk;
        benchmark::DoNotOptimize(in);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * chunk);
}
BENCHMARK(fifo_put_take_floor);

}  // namespace
