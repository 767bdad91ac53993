// The trace ring's write path beside a floor that does the unavoidable part of the same work:
// read the trace clock, store an event header and a 16-byte payload into a per-CPU array.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "base/percpu.h"
#include "core/process/task_record.h"
#include "trace/ring_buffer.h"
#include "trace/trace_clock.h"

namespace {

using namespace kern;

ring_data_page* page_alloc() {
    void* p = std::aligned_alloc(4096, 4096);
    std::memset(p, 0, 4096);
    return static_cast<ring_data_page*>(p);
}
void* record_alloc(size_t size) {
    size_t n = (size + 63) & ~size_t(63);
    void* p = std::aligned_alloc(64, n);
    std::memset(p, 0, n);
    return p;
}
void grace_wait() {}
const ring_environment bench_environment = {
    .page_alloc = page_alloc,
    .page_free = [](ring_data_page* p) { std::free(p); },
    .record_alloc = record_alloc,
    .record_free = [](void* p) { std::free(p); },
    .grace_wait = grace_wait,
};

task_record bench_task;

struct payload16 {
    u32 word[4];
};

void BM_ring_reserve_commit_16(benchmark::State& state) {
    ring_env = &bench_environment;
    *per_cpu_ptr(&running_task, 0) = &bench_task;
    trace_ring* ring = ring_alloc(64 * 4096, ring_flag_overwrite, nullptr);
    payload16 p = {{1, 2, 3, 4}};
    for (auto _ : state) {
        ring_event* e = ring_reserve(ring, sizeof(p));
        std::memcpy(ring_event_payload(e), &p, sizeof(p));
        ring_commit(ring, e);
        p.word[0]++;
    }
    state.SetItemsProcessed(state.iterations());
    ring_destroy(ring);
    *per_cpu_ptr(&running_task, 0) = nullptr;
}
BENCHMARK(BM_ring_reserve_commit_16)->Name("ring/reserve_commit_16");

// What any writer has to do: one clock read, the header word from the delta, the payload
// copy into this CPU's area, wrapping at its end.
struct alignas(64) floor_area {
    u32 pos;
    u64 last;
    u8 data[64 * 4096];
};
floor_area floor_areas[max_cpus];

void BM_ring_floor_16(benchmark::State& state) {
    payload16 p = {{1, 2, 3, 4}};
    for (auto _ : state) {
        floor_area* a = &floor_areas[this_cpu_id()];
        u64 now = tclock_local();
        u32 header = (sizeof(p) / 4) | u32(now - a->last) << 5;
        a->last = now;
        if (a->pos + 4 + sizeof(p) > sizeof(a->data)) a->pos = 0;
        std::memcpy(a->data + a->pos, &header, 4);
        std::memcpy(a->data + a->pos + 4, &p, sizeof(p));
        a->pos += 4 + sizeof(p);
        benchmark::DoNotOptimize(a->data[a->pos - 1]);
        p.word[0]++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ring_floor_16)->Name("ring/floor_16");

}  // namespace
