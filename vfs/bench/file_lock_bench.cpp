// An uncontended byte-range write lock and its unlock on an inode that holds 64 records of
// another owner, beside an insert and an erase in a map of 64 entries.
#include <benchmark/benchmark.h>

#include <map>

#include "vfs/bench/bench_task.h"
#include "vfs/files/file_lock.h"

namespace kern {
namespace {

constexpr int others = 64;

struct lock_bench {
    inode_record inode{};
    int other_owner = 0;
    bool ready = false;
    void prepare() {
        if (ready) return;
        ready = bench_task_ready(~0u);
        for (int i = 0; i < others; i++) {
            lock_record r;
            lock_record_init(&r);
            r.owner = &other_owner;
            r.flags = lock_flag_range;
            r.type = lock_type_write;
            r.start = r.end = 2 * i;
            lock_posix_core(&inode, &r, nullptr);
        }
    }
};

lock_bench bench;

void file_lock_set_unlock(benchmark::State& state) {
    bench.prepare();
    if (!bench.ready) {
        state.SkipWithError("no bench task");
        return;
    }
    int mine = 0;
    lock_record r;
    lock_record_init(&r);
    r.owner = &mine;
    r.flags = lock_flag_range;
    r.start = r.end = 1000;
    for (auto _ : state) {
        r.type = lock_type_write;
        benchmark::DoNotOptimize(lock_posix_core(&bench.inode, &r, nullptr));
        r.type = lock_type_unlock;
        benchmark::DoNotOptimize(lock_posix_core(&bench.inode, &r, nullptr));
    }
}

void map_insert_erase(benchmark::State& state) {
    std::map<long, long> m;
    for (int i = 0; i < others; i++) m[2 * i] = i;
    for (auto _ : state) {
        m.emplace(1000, 1);
        benchmark::DoNotOptimize(m.erase(1000));
    }
}

BENCHMARK(file_lock_set_unlock)->Name("file_lock_set_unlock/64");
BENCHMARK(map_insert_erase)->Name("map_insert_erase/64");

}  // namespace
}  // namespace kern
