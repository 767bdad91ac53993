// Order-0 pages through the per-CPU list and 64/512-byte objects through the fast path,
// beside the C library's malloc/free and mimalloc's, in the same run.
#include <benchmark/benchmark.h>
#include <mimalloc.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "memory/page_alloc.h"
#include "memory/slab.h"
#include "memory/zone_setup.h"

namespace kern {
namespace {

// A node of 400 MB in the linear window (mapped without backing until touched), large enough
// that its zone gets full-size per-CPU lists.
constexpr u32 frames = 400u << 8;
std::vector<page_record> records;

bool node_ready() {
    static bool ready = [] {
        void* want = reinterpret_cast<void*>(kernel_linear_base);
        void* got = mmap(want, size_t(frames) << page_shift, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
        if (got != want) {
            std::fprintf(stderr, "cannot map the linear window\n");
            return false;
        }
        records.assign(frames, page_record{});
        const u32 zone_end[zone_count] = {4096, frames, frames, frames};
        memory_node_init(records.data(), 256, frames, zone_end);
        memory_range_present(256, frames);
        memory_range_free(256, frames);
        memory_node_finish();
        slab_bootstrap();
        return true;
    }();
    return ready;
}

}  // namespace

// The same node for the other benchmarks of this executable.
bool bench_node_ready() { return node_ready(); }

namespace {

void page_order0(benchmark::State& state) {
    if (!node_ready()) return state.SkipWithError("no node");
    for (auto _ : state) {
        page_record* p = pages_alloc(alloc_kernel, 0);
        benchmark::DoNotOptimize(p);
        pages_free_block(p, 0);
    }
}
BENCHMARK(page_order0);

void object_fast_path(benchmark::State& state) {
    if (!node_ready()) return state.SkipWithError("no node");
    size_t size = size_t(state.range(0));
    for (auto _ : state) {
        void* p = sized_alloc(size, alloc_kernel);
        benchmark::DoNotOptimize(p);
        object_free(p);
    }
}
BENCHMARK(object_fast_path)->Arg(64)->Arg(512);

void object_cache_fast_path(benchmark::State& state) {
    if (!node_ready()) return state.SkipWithError("no node");
    slab_cache_record* s = size_class_cache_lookup(size_t(state.range(0)), alloc_kernel);
    for (auto _ : state) {
        void* p = slab_cache_alloc_plain(s, alloc_kernel);
        benchmark::DoNotOptimize(p);
        cache_object_free(s, p);
    }
}
BENCHMARK(object_cache_fast_path)->Arg(64)->Arg(512);

void libc_malloc(benchmark::State& state) {
    size_t size = size_t(state.range(0));
    for (auto _ : state) {
        void* p = std::malloc(size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}
BENCHMARK(libc_malloc)->Arg(64)->Arg(512);

void mimalloc_malloc(benchmark::State& state) {
    size_t size = size_t(state.range(0));
    for (auto _ : state) {
        void* p = mi_malloc(size);
        benchmark::DoNotOptimize(p);
        mi_free(p);
    }
}
BENCHMARK(mimalloc_malloc)->Arg(64)->Arg(512);

}  // namespace
}  // namespace kern
