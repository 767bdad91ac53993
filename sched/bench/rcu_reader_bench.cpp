// A read-copy-update read section (enter and exit, outermost) beside the build machine's
// uncontended reader-writer lock taken for reading, and beside the floor of any section that
// a preemption may interrupt, in the same run.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include "base/preempt.h"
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

// The floor: the running task found through this CPU's word and its nesting count raised
// and lowered, the compiler kept from moving reads out of the section; no check of any kind.
void BM_ReadSectionFloor(benchmark::State& state) {
    if (!this_cpu(running_task)) this_cpu(running_task) = &reader_task;
    for (auto _ : state) {
        task_record* t = this_cpu_read_word(running_task);
        t->rcu_read_nesting++;
        compiler_barrier();
        compiler_barrier();
        t->rcu_read_nesting--;
    }
    benchmark::DoNotOptimize(current_task()->rcu_read_nesting);
}
BENCHMARK(BM_ReadSectionFloor);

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
