// 64-byte records into a data channel of 4 KB sub-buffers (the writer's compare, copy and add,
// with a switch every 64 records), beside the floor of the same copies into a per-CPU array of
// pages, found through the running CPU, with an offset add and a wrap.
#include <benchmark/benchmark.h>

#include <cstring>

#include "memory/host/bench_node.h"
#include "irq_time/timers/wheel_timer.h"
#include "sched/core/run_queue.h"
#include "base/lib/string.h"
#include "services/data_channel.h"

namespace {

using namespace kern;

constexpr u32 subbuf_size = 4096, subbuf_count = 64;

// The reader never keeps up in a benchmark: the client overwrites instead of dropping.
int overwrite(data_channel_buffer*, void*, void*, u32) { return 1; }
const datachan_callbacks overwriting = {.subbuffer_start = overwrite};

void data_channel_write_64(benchmark::State& state) {
    if (!bench_memory_node_ready(256u << 8)) {
        state.SkipWithError("no memory node");
        return;
    }
    cpu_online_word |= 1;
    wheel_base_init(0);   // the buffer's wake-up timer is cancelled at close
    data_channel* chan = datachan_open(nullptr, nullptr, subbuf_size, subbuf_count, &overwriting, nullptr);
    if (!chan) {
        state.SkipWithError("no channel");
        return;
    }
    char record[64];
    std::memset(record, 0x5a, sizeof record);
    for (auto _ : state) {
        datachan_write_here(chan, record, sizeof record);
        benchmark::ClobberMemory();
    }
    datachan_close(chan);
}
BENCHMARK(data_channel_write_64);

void data_channel_floor_64(benchmark::State& state) {
    // This CPU's pages and offset, found as the channel finds its buffer.
    struct cpu_pages {
        char* pages[subbuf_size * subbuf_count / 4096];
        u32 offset;
    };
    static char area[subbuf_size * subbuf_count];
    static cpu_pages per_cpu[max_cpus];
    for (cpu_pages& c : per_cpu)
        for (u32 i = 0; i < subbuf_size * subbuf_count / 4096; i++) c.pages[i] = area + i * 4096;
    char record[64];
    std::memset(record, 0x5a, sizeof record);
    for (auto _ : state) {
        cpu_pages* c = &per_cpu[this_cpu_id()];
        // The kernel's own copy, as the channel's write uses.
        kern::memcpy(c->pages[c->offset >> 12] + (c->offset & 4095), record, sizeof record);
        c->offset += sizeof record;
        if (c->offset == sizeof area) c->offset = 0;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(data_channel_floor_64);

}  // namespace
