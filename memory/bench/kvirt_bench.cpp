// Kernel virtual mappings on the benchmark node: block mappings of 1, 4 and 32 pages and 16 KB
// allocations, mapped and released in the same run (the pages' cost must grow no faster than
// their number; all-CPU flushes are counted: at most one per purge threshold of freed pages),
// and reserve-pool allocation beside the object fast path it wraps.
#include <benchmark/benchmark.h>

#include <utility>
#include <vector>

#include "memory/objects/kvirt_area.h"
#include "memory/objects/reserve_pool.h"
#include "memory/objects/slab.h"

namespace kern {

bool bench_node_ready();

namespace {

bool kvirt_ready() {
    static bool ready = [] {
        if (!bench_node_ready()) return false;
        kvirt_startup();
        return true;
    }();
    return ready;
}

// Fails the benchmark when purges flushed more often than the freed pages allow.
void judge_flushes(benchmark::State& state, u32 flushes_before, u64 pages_freed) {
    u32 flushes = kvirt_purge_flushes - flushes_before;
    u64 allowed = pages_freed / kvirt_lazy_max_pages() + 1;
    state.counters["flushes"] = double(flushes);
    state.counters["flushes_allowed"] = double(allowed);
    if (flushes > allowed) state.SkipWithError("more all-CPU flushes than the purge threshold allows");
}

void kvirt_map_ram_unmap(benchmark::State& state) {
    if (!kvirt_ready()) return state.SkipWithError("no node");
    u32 count = u32(state.range(0));
    std::vector<page_record*> pages(count);
    for (auto& p : pages) p = pages_alloc(alloc_kernel, 0);
    u32 flushes = kvirt_purge_flushes;
    u64 freed = 0;
    for (auto _ : state) {
        void* a = kvirt_map_ram(pages.data(), count, -1, kvirt_kernel_prot);
        // The handle goes to DoNotOptimize as a value read, not read-and-written: GCC at -O1 with the
        // sanitizers wrote the read-and-written form's result to a spill slot and passed on the
        // variable's own, never written, slot instead.
        benchmark::DoNotOptimize(std::as_const(a));
        kvirt_unmap_ram(a, count);
        freed += count;
    }
    // Pages of blocks go back 512 at a time: count by the block.
    judge_flushes(state, flushes, freed + 512);
    state.SetItemsProcessed(s64(state.iterations()) * count);
    for (auto p : pages) pages_free_block(p, 0);
}
BENCHMARK(kvirt_map_ram_unmap)->Arg(1)->Arg(4)->Arg(32);

void kvirt_alloc_free(benchmark::State& state) {
    if (!kvirt_ready()) return state.SkipWithError("no node");
    uptr size = uptr(state.range(0));
    u32 flushes = kvirt_purge_flushes;
    u64 freed = 0;
    for (auto _ : state) {
        void* a = kvirt_alloc(size);
        benchmark::DoNotOptimize(std::as_const(a));
        kvirt_free(a);
        freed += size / 4096 + 1;
    }
    judge_flushes(state, flushes, freed);
    state.SetItemsProcessed(s64(state.iterations()) * s64(size / 4096));
}
BENCHMARK(kvirt_alloc_free)->Arg(16384);

void reserve_pool_alloc_free(benchmark::State& state) {
    if (!kvirt_ready()) return state.SkipWithError("no node");
    slab_cache_record* s = size_class_cache_lookup(64, alloc_kernel);
    reserve_pool_record* pool = reserve_pool_create(4, reserve_pool_cache_alloc, reserve_pool_cache_free, s);
    for (auto _ : state) {
        void* p = reserve_pool_alloc(pool, alloc_kernel);
        benchmark::DoNotOptimize(std::as_const(p));
        reserve_pool_free(p, pool);
    }
    reserve_pool_destroy(pool);
}
BENCHMARK(reserve_pool_alloc_free);

}  // namespace
}  // namespace kern
