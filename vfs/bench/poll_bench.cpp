// The cost of a poll call per descriptor, from 100 to 10,000 descriptors, with the open-files
// limit and the table ceiling raised to fit. Each descriptor is a file whose poll operation
// hooks the caller onto its own wait queue and reports nothing ready.
//
//   poll_wait/N  a poll that waits: the first pass queues on all N queues, the sleep is woken
//                (the last file became readable), the second pass finds it, every entry is
//                unlinked again
//   poll_once/N  a zero time-out: one pass, nothing queued
//
// Items are descriptors, so the rates compare the cost per descriptor at each size.
#include <benchmark/benchmark.h>

#include <vector>

#include "base/host/hw_fake.h"
#include "base/percpu.h"
#include "core/process/resource_limits.h"
#include "core/signals/signal_records.h"
#include "core/process/task_record.h"
#include "vfs/bench/bench_node.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/open_file.h"
#include "vfs/pipes/poll.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

constexpr u32 most = 10000;

struct pollable {
    u32 mask;
    wait_head_record queue;
};

u32 pollable_poll(open_file* f, poll_table_record* table) {
    auto* p = static_cast<pollable*>(f->private_data);
    poll_wait(f, &p->queue, table);
    return __atomic_load_n(&p->mask, __ATOMIC_RELAXED);
}

const file_ops pollable_ops = {.poll = pollable_poll};

// The polling task: its own descriptor table holding `most` pollable files, user copies allowed
// on the whole address space (the entry array is host memory).
struct poll_world {
    task_record task{};
    thread_record thread{};
    process_signal_record signals{};
    descriptor_table files{};
    // The grown array in host memory: the kernel's own growth maps arrays this large in the
    // virtual area, which the host build does not back.
    descriptor_array array{};
    std::vector<open_file*> slots = std::vector<open_file*>(most);
    std::vector<u32> open_bits = std::vector<u32>(most / 32 + 1), close_on_exec = std::vector<u32>(most / 32 + 1);
    std::vector<open_file> opened = std::vector<open_file>(most);
    std::vector<pollable> states = std::vector<pollable>(most);
    std::vector<user_poll_entry> entries = std::vector<user_poll_entry>(most);
    bool ready = false;

    task_record* saved_task = nullptr;
    thread_record* saved_thread = nullptr;

    // Runs as the polling task until leave(); the other benchmarks' task comes back then.
    void enter() {
        host_set_current_cpu(0);
        saved_task = this_cpu(running_task);
        saved_thread = host_current_thread;
        this_cpu(running_task) = &task;
        host_current_thread = &thread;
    }
    void leave() {
        this_cpu(running_task) = saved_task;
        host_current_thread = saved_thread;
    }

    bool build() {
        task.stack = &thread;
        task.priority = 120;
        thread.owner_task = &task;
        thread.user_address_limit = ~0u;
        task.signal_record = &signals;
        signals.limits[resource_limit_open_files] = {most + 64, most + 64};
        if (open_files_max < most + 64) open_files_max = most + 64;
        fd_table_init(&files);
        array.size = most;
        array.files = slots.data();
        array.open_bits = open_bits.data();
        array.close_on_exec = close_on_exec.data();
        files.current = &array;
        task.files = &files;
        for (u32 i = 0; i < most; i++) {
            open_file* f = &opened[i];
            // A use that is never given back: the wait entries' puts never free these.
            f->use_count = 1;
            f->ops = &pollable_ops;
            f->private_data = &states[i];
            states[i].mask = 0;
            wait_head_init(&states[i].queue);
            slots[i] = f;
            open_bits[i / 32] |= 1u << (i % 32);
            entries[i] = {s32(i), u16(poll_in), 0};
        }
        return true;
    }
};

poll_world* world() {
    static poll_world* w = [] {
        if (!bench_node_ready()) return static_cast<poll_world*>(nullptr);
        auto* p = new poll_world;
        p->ready = p->build();
        return p;
    }();
    return w && w->ready ? w : nullptr;
}

u32 woken_index;

// In place of the timer sleep: the last descriptor became readable and its queue woke us.
int last_becomes_readable(poll_wait_record*, const s64*, u64) {
    __atomic_store_n(&world()->states[woken_index].mask, poll_in, __ATOMIC_RELAXED);
    return -4;
}

// Polls the first N descriptors with the time-out given, as the polling task; every call must
// find `want` ready.
void poll_bench(benchmark::State& state, s32 milliseconds, long want) {
    poll_world* w = world();
    if (!w) {
        state.SkipWithError("no memory node or descriptor table");
        return;
    }
    u32 n = u32(state.range(0));
    w->enter();
    woken_index = n - 1;
    for (auto _ : state) {
        w->states[n - 1].mask = 0;
        if (poll_call(w->entries.data(), n, milliseconds) != want) {
            state.SkipWithError("poll found another ready count");
            break;
        }
    }
    w->states[n - 1].mask = 0;
    w->leave();
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}

void poll_wait_bench(benchmark::State& state) {
    poll_sleep_hook = last_becomes_readable;
    poll_bench(state, 10000, 1);
    poll_sleep_hook = nullptr;
}
BENCHMARK(poll_wait_bench)->Name("poll_wait")->Arg(100)->Arg(1000)->Arg(10000);

void poll_once_bench(benchmark::State& state) { poll_bench(state, 0, 0); }
BENCHMARK(poll_once_bench)->Name("poll_once")->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace
}  // namespace kern
