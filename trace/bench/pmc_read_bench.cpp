// A read of a group of three counting events on the running task through the event file's
// read (every time field and identity: 72 bytes), beside the floor of any such read: the same
// layout filled from the events' counts, times and identities and copied to user memory.
#include <benchmark/benchmark.h>

#include <cstring>

#include "base/user_copy.h"
#include "trace/bench/pmc_bench_world.h"
#include "vfs/files/open_file.h"

namespace {

using namespace kern;

constexpr u64 group_layout = read_group | read_time_enabled | read_time_running | read_event_id;
constexpr u32 layout_size = 8 * (1 + 2 + 2 * 3);  // count, times, then value and identity each

alignas(8) char user_buffer[256];

struct group_of_three {
    pmc_event* events[3] = {};
    bool open() {
        task_record* self = &pmc_world.user[0].task;
        events[0] = pmc_bench_event(self, sw_page_faults, group_layout);
        if (!events[0]) return false;
        for (int i = 1; i < 3; i++)
            if (!(events[i] = pmc_bench_event(self, sw_minor_faults + u64(i - 1), group_layout, events[0]))) return false;
        return events[0]->read_size == layout_size && events[0]->state == pmc_state_active;
    }
    ~group_of_three() {
        for (int i = 2; i >= 0; i--)
            if (events[i]) event_kernel_counter_release(events[i]);
    }
};

void group_read_three(benchmark::State& state) {
    if (!pmc_bench_ready()) return state.SkipWithError("no world");
    group_of_three g;
    if (!g.open()) return state.SkipWithError("the group did not open");
    open_file file{};
    file.private_data = g.events[0];
    for (auto _ : state) {
        long n = event_file_read(&file, user_buffer, sizeof(user_buffer), nullptr);
        if (n != long(layout_size)) return state.SkipWithError("short read");
        benchmark::ClobberMemory();
    }
    u64 first;
    std::memcpy(&first, user_buffer, 8);
    if (first != 3) state.SkipWithError("the layout does not count three events");
}
BENCHMARK(group_read_three)->Name("pmc/group_read_three");

void group_read_floor_copy(benchmark::State& state) {
    if (!pmc_bench_ready()) return state.SkipWithError("no world");
    group_of_three g;
    if (!g.open()) return state.SkipWithError("the group did not open");
    for (auto _ : state) {
        u64 out[layout_size / 8];
        pmc_event* leader = g.events[0];
        out[0] = 3;
        out[1] = leader->total_time_enabled;
        out[2] = leader->total_time_running;
        for (int i = 0; i < 3; i++) {
            pmc_event* e = g.events[i];
            out[3 + 2 * i] = __atomic_load_n(&e->count, __ATOMIC_RELAXED) + e->child_count;
            out[4 + 2 * i] = e->id;
        }
        if (copy_to_user_space(user_buffer, out, sizeof(out))) return state.SkipWithError("copy failed");
        benchmark::ClobberMemory();
    }
}
BENCHMARK(group_read_floor_copy)->Name("pmc/group_read_floor_copy");

}  // namespace
