// One block-I/O record into a running trace's channel (the filter, the categories of the
// request flags, the time stamp, a sequence number and the 48-byte record put in place with
// interrupts off), beside the floor of copying the same 48 bytes into the same kind of channel.
#include <benchmark/benchmark.h>

#include <cstring>

#include "irq_time/timers/wheel_timer.h"
#include "memory/host/bench_node.h"
#include "sched/core/run_queue.h"
#include "services/data_channel.h"
#include "trace/block/blk_trace.h"

namespace {

using namespace kern;

constexpr u32 subbuf_size = 4096, subbuf_count = 64;

int overwrite(data_channel_buffer*, void*, void*, u32) { return 1; }
const datachan_callbacks overwriting = {.subbuffer_start = overwrite};

data_channel* channel_open(benchmark::State& state) {
    if (!bench_memory_node_ready(256u << 8)) {
        state.SkipWithError("no memory node");
        return nullptr;
    }
    cpu_online_word |= 1;
    wheel_base_init(0);
    data_channel* chan = datachan_open(nullptr, nullptr, subbuf_size, subbuf_count, &overwriting, nullptr);
    if (!chan) state.SkipWithError("no channel");
    return chan;
}

void blk_trace_record_one(benchmark::State& state) {
    data_channel* chan = channel_open(state);
    if (!chan) return;
    static u32 sequence[max_cpus];
    static char messages[max_cpus * blk_message_size];
    blk_trace_state bt = {};
    bt.state = blk_state_running;
    bt.channel = chan;
    bt.sequence = sequence;
    bt.message_buffers = messages;
    bt.category_mask = 0xffff;
    bt.last_sector = ~0ull;
    bt.device = 8u << 20 | 16;
    u64 sector = 0;
    for (auto _ : state) {
        blk_trace_add(&bt, sector += 8, 4096, blk_rq_write, blk_ta_issue | blk_tc_act(blk_tc_issue | blk_tc_fs), 0, 0,
                      nullptr);
        benchmark::ClobberMemory();
    }
    datachan_close(chan);
}
BENCHMARK(blk_trace_record_one);

void blk_trace_floor_copy_48(benchmark::State& state) {
    data_channel* chan = channel_open(state);
    if (!chan) return;
    char record[48];
    std::memset(record, 0x5a, sizeof record);
    for (auto _ : state) {
        datachan_write_here(chan, record, sizeof record);
        benchmark::ClobberMemory();
    }
    datachan_close(chan);
}
BENCHMARK(blk_trace_floor_copy_48);

}  // namespace
