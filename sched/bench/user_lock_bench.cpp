// A wake of a private word nobody waits on (key, bucket, lock, empty walk) beside its floor:
// one key hash plus an uncontended spin-lock acquire and release.
#include <benchmark/benchmark.h>

#include "base/spinlock.h"
#include "core/process/task_record.h"
#include "sched/user_locks/user_lock.h"

namespace kern {

namespace {

task_record bench_task;
alignas(8192) thread_record bench_thread[8192 / sizeof(thread_record)];
u32 word;

void setup() {
    static bool done;
    if (done) return;
    done = true;
    user_lock_buckets_init();
    bench_thread[0].owner_task = &bench_task;
    bench_thread[0].user_address_limit = 0xffffffff;
    bench_task.stack = bench_thread;
}

}  // namespace

static void BM_UserLockWakeNoWaiter(benchmark::State& state) {
    setup();
    this_cpu(running_task) = &bench_task;
    thread_record* saved = host_current_thread;
    host_current_thread = bench_thread;
    for (auto _ : state) benchmark::DoNotOptimize(user_lock_wake(&word, 0, 1, user_lock_bitset_any));
    host_current_thread = saved;
}

static void BM_KeyHashSpinPair(benchmark::State& state) {
    setup();
    spinlock l = SPINLOCK_INIT("bench");
    user_lock_key k = {uptr(&word) & ~uptr(4095), uptr(&bench_task), 0};
    for (auto _ : state) {
        k.third = (k.third + 4) & 0xffc;
        benchmark::DoNotOptimize(user_lock_key_hash(&k));
        spinlock_acquire(&l);
        spinlock_release(&l);
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_UserLockWakeNoWaiter);
BENCHMARK(BM_KeyHashSpinPair);

}  // namespace kern
