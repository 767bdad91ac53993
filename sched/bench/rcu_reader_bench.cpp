// A read-copy-update read section (enter and exit, outermost) beside the build machine's
// uncontended reader-writer lock taken for reading, in the same run.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include "core/process/task_record.h"
#include "sched/rcu/rcu.h"

namespace kern {
namespace {

task_record reader_task;

void BM_RcuReaderEnterExit(benchmark::State& state) {
    if (!this_cpu(running_task)) this_cpu(running_task) = &reader_task;
    for (auto _ : state) {
        rcu_reader_enter();
        rcu_reader_exit();
    }
    benchmark::DoNotOptimize(current_task()->rcu_read_nesting);
}
BENCHMARK(BM_RcuReaderEnterExit);

void BM_PthreadRwlockRdlockUnlock(benchmark::State& state) {
    pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
    for (auto _ : state) {
        pthread_rwlock_rdlock(&lock);
        pthread_rwlock_unlock(&lock);
    }
    pthread_rwlock_destroy(&lock);
}
BENCHMARK(BM_PthreadRwlockRdlockUnlock);

}  // namespace
}  // namespace kern
