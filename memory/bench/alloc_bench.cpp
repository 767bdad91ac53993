// Order-0 pages through the per-CPU list (hot, and draining and refilling in batches), objects
// through sized_alloc + object_free beside the C library's malloc/free and mimalloc's, and the
// object path's scaling over four host threads standing for four CPUs, in the same run.
#include <benchmark/benchmark.h>
#if KERN_BENCH_MIMALLOC
#include <mimalloc.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/host/hw_fake.h"
#include "base/percpu.h"
#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "memory/host/bench_node.h"
#include "memory/pages/page_alloc.h"
#include "memory/objects/slab.h"
#include "memory/pages/zone_setup.h"
#include "services/placement_set.h"

namespace kern {
namespace {

// A node of 400 MB, large enough that its zone gets full-size per-CPU lists.
constexpr u32 frames = 400u << 8;
bool node_ready() { return bench_memory_node_ready(frames); }

}  // namespace

// The same node for the other benchmarks of this executable.
bool bench_node_ready() { return node_ready(); }

namespace {

// One order-0 page through the per-CPU list: taken and given back at once, so the list never
// runs dry or over its high mark.
void page_order0(benchmark::State& state) {
    if (!node_ready()) return state.SkipWithError("no node");
    for (auto _ : state) {
        page_record* p = pages_alloc(alloc_kernel, 0);
        // The handle goes to DoNotOptimize as a value read, not read-and-written: GCC at -O1 with the
        // sanitizers wrote the read-and-written form's result to a spill slot and passed on the
        // variable's own, never written, slot instead.
        benchmark::DoNotOptimize(std::as_const(p));
        pages_free_block(p, 0);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(page_order0);

// The same as a task runs it, with one placement set (the top one) and with two: with two, the
// first pass and the walk ask the node check, which the task's own node answers before any
// lock.
void page_order0_sets(benchmark::State& state) {
    if (!node_ready()) return state.SkipWithError("no node");
    static task_record runner;
    task_record* saved = this_cpu(running_task);
    if (!saved) this_cpu(running_task) = &runner;
    current_task()->allowed_memory_nodes = 1;
    s32 sets = placement_set_count;
    placement_set_count = s32(state.range(0));
    for (auto _ : state) {
        page_record* p = pages_alloc(alloc_kernel, 0);
        benchmark::DoNotOptimize(std::as_const(p));
        pages_free_block(p, 0);
    }
    placement_set_count = sets;
    this_cpu(running_task) = saved;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(page_order0_sets)->Arg(1)->Arg(2);

// Twice the per-CPU list's high mark taken, then all given back: the list empties and refills
// from the buddy lists in batches, and drains to them in batches on the way back.
void page_order0_batches(benchmark::State& state) {
    if (!node_ready()) return state.SkipWithError("no node");
    page_record* first = pages_alloc(alloc_kernel, 0);
    u32 count = 2 * per_cpu_ptr(page_zone(first)->cpu_sets, 0)->high;
    pages_free_block(first, 0);
    std::vector<page_record*> pages(count);
    for (auto _ : state) {
        for (u32 i = 0; i < count; i++) pages[i] = pages_alloc(alloc_kernel, 0);
        for (u32 i = 0; i < count; i++) pages_free_block(pages[i], 0);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(s64(state.iterations()) * count);
}
BENCHMARK(page_order0_batches);

#define OBJECT_SIZES ->Arg(16)->Arg(64)->Arg(512)->Arg(4096)

// The general entry points with their size lookup, as callers use them.
void sized_alloc_free(benchmark::State& state) {
    if (!node_ready()) return state.SkipWithError("no node");
    size_t size = size_t(state.range(0));
    for (auto _ : state) {
        void* p = sized_alloc(size, alloc_kernel);
        benchmark::DoNotOptimize(std::as_const(p));
        object_free(p);
    }
}
BENCHMARK(sized_alloc_free) OBJECT_SIZES;

// The cache-level path (no size lookup), for comparison.
void object_cache_fast_path(benchmark::State& state) {
    if (!node_ready()) return state.SkipWithError("no node");
    slab_cache_record* s = size_class_cache_lookup(size_t(state.range(0)), alloc_kernel);
    for (auto _ : state) {
        void* p = slab_cache_alloc_plain(s, alloc_kernel);
        benchmark::DoNotOptimize(std::as_const(p));
        cache_object_free(s, p);
    }
}
BENCHMARK(object_cache_fast_path) OBJECT_SIZES;

// What every fast-path allocation and free must pay here: the per-CPU free list and its
// transaction number change together in one 8-byte compare-and-exchange each way (an
// interrupt or a move between CPUs in between makes it fail and retry), beside nothing else.
inline void pair_exchange(u32* pair) {
    u32 lo = pair[0], hi = pair[1];
    bool ok;
    asm volatile("cmpxchg8b %1\n\tsete %0"
                 : "=q"(ok), "+m"(*reinterpret_cast<u64*>(pair)), "+a"(lo), "+d"(hi)
                 : "b"(lo ^ 16u), "c"(hi + 1)
                 : "memory", "cc");
    benchmark::DoNotOptimize(ok);
}

void pair_exchange_floor(benchmark::State& state) {
    alignas(8) static u32 pair[2] = {0, 0};
    for (auto _ : state)
        for (int i = 0; i < 2; ++i) pair_exchange(pair);
}
BENCHMARK(pair_exchange_floor);

void libc_malloc(benchmark::State& state) {
    size_t size = size_t(state.range(0));
    for (auto _ : state) {
        void* p = std::malloc(size);
        benchmark::DoNotOptimize(std::as_const(p));
        std::free(p);
    }
}
BENCHMARK(libc_malloc) OBJECT_SIZES;

void mimalloc_malloc(benchmark::State& state) {
#if KERN_BENCH_MIMALLOC
    size_t size = size_t(state.range(0));
    for (auto _ : state) {
        void* p = mi_malloc(size);
        benchmark::DoNotOptimize(std::as_const(p));
        mi_free(p);
    }
#else
    state.SkipWithError("mimalloc missing");
#endif
}
BENCHMARK(mimalloc_malloc) OBJECT_SIZES;

// Each host thread stands for one CPU and allocates and frees on its own per-CPU slab;
// throughput at four threads against one.
constexpr int scaling_batch = 16;  // objects held at once, so frees are not all of the last one

void sized_alloc_scaling(benchmark::State& state) {
    if (!node_ready()) return state.SkipWithError("no node");
    host_set_current_cpu(state.thread_index());
    void* held[scaling_batch];
    for (auto _ : state) {
        for (auto& p : held) p = sized_alloc(64, alloc_kernel);
        benchmark::DoNotOptimize(held);
        for (auto p : held) object_free(p);
    }
    state.SetItemsProcessed(s64(state.iterations()) * scaling_batch);
}
BENCHMARK(sized_alloc_scaling)->Threads(1)->Threads(4)->UseRealTime();

// The floor of that scaling: the same rounds of per-CPU exchanges alone (one each way per
// object, each thread on a pair in a cache line of its own), so that four threads against one
// shows what this machine, as loaded in this run, gives four CPUs doing only that.
void pair_exchange_scaling(benchmark::State& state) {
    struct alignas(64) line {
        u32 pair[2];
    };
    static line lines[4];
    u32* pair = lines[state.thread_index() % 4].pair;
    for (auto _ : state)
        for (int i = 0; i < 2 * scaling_batch; ++i) pair_exchange(pair);
    state.SetItemsProcessed(s64(state.iterations()) * scaling_batch);
}
BENCHMARK(pair_exchange_scaling)->Threads(1)->Threads(4)->UseRealTime();

void mimalloc_scaling(benchmark::State& state) {
#if KERN_BENCH_MIMALLOC
    void* held[scaling_batch];
    for (auto _ : state) {
        for (auto& p : held) p = mi_malloc(64);
        benchmark::DoNotOptimize(held);
        for (auto p : held) mi_free(p);
    }
    state.SetItemsProcessed(s64(state.iterations()) * scaling_batch);
#else
    state.SkipWithError("mimalloc missing");
#endif
}
BENCHMARK(mimalloc_scaling)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace kern
