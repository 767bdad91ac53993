// The first write to each 2 MB page of a private huge mapping over a filled pool, beside the
// work such a fault cannot skip: taking a page off the pool's free list, clearing its 2 MB
// with the routine the fault clears with, and giving it back as the unmap does. Sixteen pages
// (32 MB) a round, so the clearing meets cold memory in both rows.
#include <benchmark/benchmark.h>

#include "base/percpu.h"
#include "base/spinlock.h"
#include "core/identity/credentials.h"
#include "core/process/task_record.h"
#include "memory/huge/huge_pages.h"
#include "memory/pages/page_alloc.h"
#include "memory/space/address_space.h"
#include "memory/space/fault.h"
#include "memory/space/mmap.h"
#include "memory/space/pagetable.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/superblock.h"

namespace kern {

bool bench_node_ready();

namespace {

constexpr uptr base = 0x40000000;
constexpr u32 huge_pages = 16;
constexpr u32 mb2 = 0x200000;
task_record huge_task;

huge_pool* pool_ready() {
    static huge_pool* pool = []() -> huge_pool* {
        if (!bench_node_ready() || zero_page_init()) return nullptr;
        huge_task.real_credentials = huge_task.active_credentials = &initial_credentials;
        this_cpu(running_task) = &huge_task;
        anonymous_devices_init();
        mount_tables_init();
        huge_pools_init();
        huge_pool* p = huge_default_pool();
        return huge_pool_resize(p, huge_pages) == huge_pages ? p : nullptr;
    }();
    return pool;
}

void per_page(benchmark::State& state) {
    state.counters["per_2mb_page"] = benchmark::Counter(
        double(huge_pages), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void huge_first_write_fault(benchmark::State& state) {
    huge_pool* pool = pool_ready();
    if (!pool) return state.SkipWithError("no pool");
    address_space_record* s = address_space_alloc();
    huge_task.own_address_space = s;
    for (auto _ : state) {
        state.PauseTiming();
        open_file* f = huge_file_setup("bench", huge_pages * mb2, rf_no_reserve);
        long a = is_err(f) ? -1 : region_map_core(s, f, base, huge_pages * mb2, rf_read | rf_write,
                                                  map_private | map_fixed, 0);
        if (!is_err(f)) file_put(f);
        if (a != long(base)) return state.SkipWithError("no mapping");
        state.ResumeTiming();
        for (u32 i = 0; i < huge_pages; i++) {
            uptr at = base + uptr(i) * mb2;
            benchmark::DoNotOptimize(fault_entry(s, region_find(s, at), at, fault_flag_write));
        }
        state.PauseTiming();
        region_unmap(s, base, huge_pages * mb2);
        state.ResumeTiming();
    }
    huge_task.own_address_space = nullptr;
    address_space_put(s);
    per_page(state);
}
BENCHMARK(huge_first_write_fault);

void huge_first_write_floor(benchmark::State& state) {
    huge_pool* pool = pool_ready();
    if (!pool) return state.SkipWithError("no pool");
    page_record* taken[huge_pages];
    for (auto _ : state) {
        for (u32 i = 0; i < huge_pages; i++) {
            {
                spinlock_guard g(huge_pool_lock);
                taken[i] = huge_pool_page_dequeue(pool, 0);
            }
            huge_page_clear(taken[i], base + uptr(i) * mb2, 1u << pool->order);
            benchmark::ClobberMemory();
        }
        state.PauseTiming();
        for (u32 i = 0; i < huge_pages; i++) page_ref_drop(taken[i]);
        state.ResumeTiming();
    }
    per_page(state);
}
BENCHMARK(huge_first_write_floor);

}  // namespace
}  // namespace kern
