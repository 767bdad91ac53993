// A merge batch over equal pages beside its floor: 256 equal anonymous pages advised
// mergeable, then the scanner's two passes (checksums, then merging) timed; the floor makes
// the work those passes cannot skip: one word hash per page (the first visit's checksum) and
// two page comparisons (the stable tree's search and the check before the entry is
// replaced), over the same number of pages.
#include <benchmark/benchmark.h>

#include "base/lib/string.h"
#include "base/lib/word_hash.h"
#include "base/percpu.h"
#include "core/identity/credentials.h"
#include "core/process/task_record.h"
#include "memory/merging/merge.h"
#include "memory/pages/page_alloc.h"
#include "memory/reclaim/lru.h"
#include "memory/space/fault.h"
#include "memory/space/mlock.h"
#include "memory/space/mmap.h"
#include "memory/space/pagetable.h"

namespace kern {

bool bench_node_ready();

namespace {

constexpr uptr base = 0x20000000;
constexpr u32 pages = 256;
task_record merge_task_record;

int drain_all() {
    for (int cpu = 0; cpu < max_cpus; cpu++) lru_drain_cpu(cpu);
    return 0;
}

void per_page(benchmark::State& state) {
    state.counters["per_page"] =
        benchmark::Counter(double(pages), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void merge_batch_equal(benchmark::State& state) {
    if (!bench_node_ready() || zero_page_init() || merge_caches_init()) return state.SkipWithError("no node");
    merge_task_record.real_credentials = merge_task_record.active_credentials = &initial_credentials;
    this_cpu(running_task) = &merge_task_record;
    merge_batches_drain = drain_all;
    address_space_record* s = address_space_alloc();
    for (auto _ : state) {
        state.PauseTiming();
        region_map_core(s, nullptr, base, pages * user_page, rf_read | rf_write, map_private | map_anonymous | map_fixed, 0);
        for (u32 i = 0; i < pages; i++) {
            uptr a = base + uptr(i) * user_page;
            fault_entry(s, region_find(s, a), a, fault_flag_write);
            u64 e = pagetable_entry_find(s, a) ? pte_read(pagetable_entry_find(s, a)) : 0;
            kern::memset(page_address(pfn_to_page(u32(pte_frame(e)))), 0x5a, page_size);
        }
        advice_core(s, base, pages * user_page, 12);
        state.ResumeTiming();
        merge_scan_batch(pages + 1);  // the checksums and the end of the scan
        merge_scan_batch(pages + 1);  // the merging
        state.PauseTiming();
        if (merge_stats.sharing != pages - 1) state.SkipWithError("pages not merged");
        region_unmap(s, base, pages * user_page);
        merge_scan_batch(1);  // the space has no mergeable page left: its slot goes
        state.ResumeTiming();
    }
    address_space_put(s);
    this_cpu(running_task) = nullptr;
    per_page(state);
}
BENCHMARK(merge_batch_equal);

void merge_floor(benchmark::State& state) {
    if (!bench_node_ready()) return state.SkipWithError("no node");
    static page_record* p[pages];
    for (u32 i = 0; i < pages; i++) {
        p[i] = pages_alloc(alloc_kernel, 0);
        if (!p[i]) return state.SkipWithError("no memory");
        kern::memset(page_address(p[i]), 0x5a, page_size);
    }
    for (auto _ : state) {
        u32 sum = 0;
        int c = 0;
        for (u32 i = 0; i < pages; i++) sum += word_hash(static_cast<const u32*>(page_address(p[i])), page_size / 4, 17);
        for (u32 i = 1; i < pages; i++)
            for (int k = 0; k < 2; k++) c += kern::memcmp(page_address(p[i]), page_address(p[0]), page_size);
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(c);
    }
    for (u32 i = 0; i < pages; i++) pages_free_block(p[i], 0);
    per_page(state);
}
BENCHMARK(merge_floor);

}  // namespace
}  // namespace kern
