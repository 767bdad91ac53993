// A user page fault as the fault handler takes it (a write to a fresh anonymous page: the
// software-event site, the region look-up, the new page), with one counting page-fault event
// on the task, beside the same faults with no event (the site's gate closed). The region is
// mapped and unmapped outside the timed part, the same for both.
#include <benchmark/benchmark.h>

#include "memory/space/mmap.h"
#include "trace/bench/pmc_bench_world.h"
#include "x86/entry/page_fault.h"
#include "x86/entry/register_frame.h"
#include "x86/task/segments.h"

namespace {

using namespace kern;

constexpr uptr base = 0x10000000;
constexpr u32 pages = 256;

// The frame of a user write at `ip`.
register_frame user_frame() {
    register_frame f{};
    f.cs = user_code_selector;
    f.ss = user_data_selector;
    f.flags = 0x202;
    f.ip = 0x10424;
    return f;
}

bool faults_once(address_space_record* s, register_frame* f) {
    for (u32 i = 0; i < pages; i++)
        if (!page_fault_user_address(f, pf_error_write | pf_error_user, base + uptr(i) * user_page)) return false;
    return true;
}

void region_map(address_space_record* s) {
    region_map_core(s, nullptr, base, pages * user_page, rf_read | rf_write, map_private | map_anonymous | map_fixed, 0);
}

// False when a fault was not resolved. One untimed round first: the frames it takes are the
// ones every later round reuses, so neither row pays the host's first touch of them.
bool faults_run(benchmark::State& state, address_space_record* s) {
    register_frame f = user_frame();
    region_map(s);
    bool ok = faults_once(s, &f);
    region_unmap(s, base, pages * user_page);
    if (!ok) return false;
    for (auto _ : state) {
        state.PauseTiming();
        region_map(s);
        state.ResumeTiming();
        if (!faults_once(s, &f)) return false;
        state.PauseTiming();
        region_unmap(s, base, pages * user_page);
        state.ResumeTiming();
    }
    state.counters["per_page"] =
        benchmark::Counter(double(pages), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    return true;
}

void fault_one_counting_event(benchmark::State& state) {
    if (!pmc_bench_ready()) return state.SkipWithError("no world");
    task_record* self = &pmc_world.user[0].task;
    pmc_event* e = pmc_bench_event(self, sw_page_faults);
    if (!e || e->state != pmc_state_active) return state.SkipWithError("event not running");
    u64 before = e->count;
    bool ok = faults_run(state, self->own_address_space);
    u64 counted = e->count - before - pages;  // less the warm-up round
    event_kernel_counter_release(e);
    if (!ok) return state.SkipWithError("a fault was not resolved");
    if (counted != u64(state.iterations()) * pages) return state.SkipWithError("the event missed faults");
}
BENCHMARK(fault_one_counting_event)->Name("pmc/fault_one_counting_event");

void fault_floor_no_event(benchmark::State& state) {
    if (!pmc_bench_ready()) return state.SkipWithError("no world");
    if (__atomic_load_n(&sw_event_users[sw_page_faults], __ATOMIC_RELAXED))
        return state.SkipWithError("a page-fault event is still open");
    if (!faults_run(state, pmc_world.user[0].task.own_address_space))
        return state.SkipWithError("a fault was not resolved");
}
BENCHMARK(fault_floor_no_event)->Name("pmc/fault_floor_no_event");

}  // namespace
