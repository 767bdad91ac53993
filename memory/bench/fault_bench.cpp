// Page faults per page beside the floor every such fault must pay, in the same run: a fresh
// anonymous page against an order-0 allocation plus clearing 4 KB, a copy-on-write fault
// against an allocation plus copying 4 KB (each floor with the page's release, as the fault
// benchmarks unmap what they faulted). The floors clear and copy with the kernel's own routines,
// which the faults use too.
#include <benchmark/benchmark.h>

#include "base/lib/string.h"
#include "base/percpu.h"
#include "core/identity/credentials.h"
#include "core/process/task_record.h"
#include <vector>

#include "memory/groups/memgroup.h"
#include "memory/space/address_space.h"
#include "services/control_group.h"
#include "memory/space/fault.h"
#include "memory/space/mmap.h"
#include "memory/pages/page_alloc.h"
#include "memory/space/pagetable.h"

namespace kern {

bool bench_node_ready();

namespace {

constexpr uptr base = 0x10000000;
constexpr u32 pages = 1024;  // 4 MB

// The calls run as a root task: their capability tests read the running task's credentials.
task_record root_task;

address_space_record* space_ready() {
    static address_space_record* s = [] {
        if (!bench_node_ready() || zero_page_init()) return static_cast<address_space_record*>(nullptr);
        root_task.real_credentials = root_task.active_credentials = &initial_credentials;
        this_cpu(running_task) = &root_task;
        return address_space_alloc();
    }();
    return s;
}

void fault_all(address_space_record* s, bool write) {
    for (u32 i = 0; i < pages; i++) {
        uptr a = base + uptr(i) * user_page;
        region_record* r = region_find(s, a);
        benchmark::DoNotOptimize(fault_entry(s, r, a, write ? fault_flag_write : 0));
    }
}

void per_page(benchmark::State& state) {
    state.counters["per_page"] =
        benchmark::Counter(double(pages), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void anonymous_write_fault(benchmark::State& state) {
    address_space_record* s = space_ready();
    if (!s) return state.SkipWithError("no node");
    for (auto _ : state) {
        region_map_core(s, nullptr, base, pages * user_page, rf_read | rf_write, map_private | map_anonymous | map_fixed, 0);
        fault_all(s, true);
        region_unmap(s, base, pages * user_page);
    }
    per_page(state);
}
BENCHMARK(anonymous_write_fault);

// The same faults by a task of a memory group with a limit (far above the 4 MB it touches):
// each page is charged at fault time (mostly from the per-CPU stock) and uncharged by the
// unmap's batch. The group is made without a hierarchy mounted: the dummy top group's child.
struct limited_group {
    std::vector<memgroup_page_record> records;
    control_group child{};
    membership_set set{};
    bool ready = false;
};

limited_group* limited_group_ready() {
    static limited_group* g = [] {
        auto* lg = new limited_group;
        if (!space_ready()) return lg;
        lg->records.assign(page_frame_limit, memgroup_page_record{});
        memgroup_page_records_setup(lg->records.data(), 0, page_frame_limit);
        for (auto& slot : group_subsystem_table) slot = nullptr;
        group_subsystem_table[memgroup_subsystem_id] = &memgroup_subsystem;
        if (group_core_init()) return lg;
        control_group* top = &dummy_hierarchy.top_group;
        lg->child.parent = top;
        lg->child.hierarchy = &dummy_hierarchy;
        group_subsystem_state* state = memgroup_subsystem.create(&memgroup_subsystem, &lg->child);
        if (is_err(state)) return lg;
        group_state_init(&memgroup_subsystem, state, &lg->child);
        if (group_state_id_alloc(&memgroup_subsystem, state, top->states[memgroup_subsystem_id])) return lg;
        if (memgroup_limit_set(memgroup_record_of(state), u64(1) << 30)) return lg;
        lg->set = initial_membership_set;
        lg->set.states[memgroup_subsystem_id] = state;
        lg->ready = true;
        return lg;
    }();
    return g;
}

void anonymous_write_fault_limited_group(benchmark::State& state) {
    address_space_record* s = space_ready();
    limited_group* lg = limited_group_ready();
    if (!s || !lg->ready) return state.SkipWithError("no memory group");
    memgroup_page_records_setup(lg->records.data(), 0, page_frame_limit);
    root_task.group_set = &lg->set;
    s->owner = &root_task;
    for (auto _ : state) {
        region_map_core(s, nullptr, base, pages * user_page, rf_read | rf_write, map_private | map_anonymous | map_fixed, 0);
        fault_all(s, true);
        region_unmap(s, base, pages * user_page);
    }
    // The other rows run without groups.
    root_task.group_set = nullptr;
    s->owner = nullptr;
    memgroup_page_records_setup(nullptr, 0, 0);
    per_page(state);
}
BENCHMARK(anonymous_write_fault_limited_group);

void floor_alloc_clear(benchmark::State& state) {
    if (!bench_node_ready()) return state.SkipWithError("no node");
    for (auto _ : state) {
        for (u32 i = 0; i < pages; i++) {
            page_record* p = pages_alloc(alloc_kernel, 0);
            kern::memset(page_address(p), 0, page_size);
            benchmark::ClobberMemory();
            pages_free_block(p, 0);
        }
    }
    per_page(state);
}
BENCHMARK(floor_alloc_clear);

void copy_on_write_fault(benchmark::State& state) {
    address_space_record* s = space_ready();
    if (!s) return state.SkipWithError("no node");
    region_map_core(s, nullptr, base, pages * user_page, rf_read | rf_write, map_private | map_anonymous | map_fixed, 0);
    fault_all(s, true);
    for (auto _ : state) {
        state.PauseTiming();
        address_space_record* child = address_space_duplicate(s);
        state.ResumeTiming();
        fault_all(child, true);
        state.PauseTiming();
        address_space_put(child);
        state.ResumeTiming();
    }
    region_unmap(s, base, pages * user_page);
    per_page(state);
}
BENCHMARK(copy_on_write_fault);

void floor_alloc_copy(benchmark::State& state) {
    if (!bench_node_ready()) return state.SkipWithError("no node");
    page_record* src = pages_alloc(alloc_kernel, 0);
    for (auto _ : state) {
        for (u32 i = 0; i < pages; i++) {
            page_record* p = pages_alloc(alloc_kernel, 0);
            kern::memcpy(page_address(p), page_address(src), page_size);
            benchmark::ClobberMemory();
            pages_free_block(p, 0);
        }
    }
    pages_free_block(src, 0);
    per_page(state);
}
BENCHMARK(floor_alloc_copy);

// The same floor over the footprint the copy-on-write benchmark has: each round copies the
// 1024 distinct pages of the parent into 1024 new pages that stay allocated until the round
// ends (their release untimed, as the child's is), so the copies read and write 8 MB beyond
// the caches, not one hot pair of pages.
void floor_alloc_copy_distinct(benchmark::State& state) {
    if (!bench_node_ready()) return state.SkipWithError("no node");
    static page_record* src[pages];
    static page_record* dst[pages];
    for (u32 i = 0; i < pages; i++) {
        src[i] = pages_alloc(alloc_kernel, 0);
        if (!src[i]) return state.SkipWithError("no memory");
        kern::memset(page_address(src[i]), int(i), page_size);
    }
    for (auto _ : state) {
        for (u32 i = 0; i < pages; i++) {
            dst[i] = pages_alloc(alloc_kernel, 0);
            kern::memcpy(page_address(dst[i]), page_address(src[i]), page_size);
            benchmark::ClobberMemory();
        }
        state.PauseTiming();
        for (u32 i = 0; i < pages; i++)
            pages_free_block(dst[i], 0);
        state.ResumeTiming();
    }
    for (u32 i = 0; i < pages; i++)
        pages_free_block(src[i], 0);
    per_page(state);
}
BENCHMARK(floor_alloc_copy_distinct);

}  // namespace
}  // namespace kern
