// An uncontended lock and unlock of the priority-inheriting mutex beside the sleeping
// mutex's fast path: both are one compare-and-exchange each way.
#include <benchmark/benchmark.h>

#include "core/process/task_record.h"
#include "sched/waits/mutex.h"
#include "sched/waits/pi_mutex.h"

namespace kern {
namespace {

task_record bench_task;

void run_as_bench_task() {
    if (!this_cpu(running_task)) this_cpu(running_task) = &bench_task;
}

void BM_PiMutexLockUnlock(benchmark::State& state) {
    run_as_bench_task();
    pi_mutex m;
    pi_mutex_init(&m, "bench");
    for (auto _ : state) {
        pi_mutex_acquire(&m);
        pi_mutex_release(&m);
    }
    benchmark::DoNotOptimize(m.owner_word);
}
BENCHMARK(BM_PiMutexLockUnlock);

void BM_SleepingMutexLockUnlock(benchmark::State& state) {
    run_as_bench_task();
    sleeping_mutex m;
    mutex_init(&m);
    for (auto _ : state) {
        mutex_acquire(&m);
        mutex_release(&m);
    }
    benchmark::DoNotOptimize(m.count);
}
BENCHMARK(BM_SleepingMutexLockUnlock);

}  // namespace
}  // namespace kern
