// Enqueue plus dequeue of one task through the class table with 10 and 10,000 tasks queued.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/process/task_record.h"
#include "sched/core/run_queue.h"

namespace kern {

// Times one fair task entering and leaving CPU 0's run queue while 10 or 10,000 others stay
// queued. Each task gets its own zeroed stack block, aligned to its size, with the thread record
// at its base. All the others are queued before the timed loop starts.
static task_record* make_task() {
    auto* stack = static_cast<thread_record*>(std::aligned_alloc(kernel_stack_size, kernel_stack_size));
    std::memset(stack, 0, kernel_stack_size);
    auto* t = new task_record{};
    t->stack = stack;
    t->class_ops = &fair_sched_class;
    t->priority = 120;
    t->fair.weight = 1024;
    list_init(&t->fair.task_link);
    list_init(&t->rt.list_link);
    return t;
}

static void BM_EnqueueDequeue(benchmark::State& state) {
    static task_record idle_task{};
    static thread_record* idle_stack = make_task()->stack;
    idle_task.stack = idle_stack;
    // The library may call this function several times, and the runs share CPU 0's queue, so each
    // starts from a cleared one.
    std::memset(cpu_run_queue(0), 0, sizeof(run_queue));
    run_queue_init(0, &idle_task);
    run_queue* rq = cpu_run_queue(0);
    std::vector<task_record*> queued;
    for (long i = 0; i < state.range(0); ++i) {
        queued.push_back(make_task());
        task_enqueue(rq, queued.back(), 0);
    }
    task_record* t = make_task();
    for (auto _ : state) {
        // The pair leaves the queue as long as it was, so each iteration meets the same count.
        task_enqueue(rq, t, enqueue_wakeup);
        task_dequeue(rq, t, dequeue_sleep);
    }
    for (auto* q : queued) task_dequeue(rq, q, 0);
}
BENCHMARK(BM_EnqueueDequeue)->Arg(10)->Arg(10000);

}  // namespace kern

BENCHMARK_MAIN();
