// Picking the next fair task with 10, 1,000 and 10,000 runnable: a switch's release of the
// previous task and choice of the next, which must grow no faster than the tree's depth. And
// the whole round of one task beside 10: enqueued, picked, run, dequeued.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/process/task_record.h"
#include "sched/classes/fair.h"
#include "sched/core/run_queue.h"

namespace kern {
namespace {

// CPU 0's queue emptied, and n fair tasks of nice 0 sharing one stack, none queued yet.
struct fair_tasks {
    std::vector<task_record> tasks;
    thread_record* stack;
    explicit fair_tasks(int n) : tasks(static_cast<std::size_t>(n)) {
        run_queue* rq = cpu_run_queue(0);
        std::memset(rq, 0, sizeof(*rq));
        run_queue_init(0, nullptr);
        std::memset(tasks.data(), 0, sizeof(task_record) * tasks.size());
        stack = static_cast<thread_record*>(std::aligned_alloc(kernel_stack_size, kernel_stack_size));
        std::memset(stack, 0, kernel_stack_size);
        for (task_record& t : tasks) {
            t.stack = stack;
            t.class_ops = &fair_sched_class;
            t.priority = t.static_priority = t.normal_priority = 120;
            t.fair.weight = 1024;
            t.fair.virtual_ns = u64(std::rand() % 1'000'000);
            list_init(&t.fair.task_link);
            task_queues_point(&t, 0);
        }
    }
    ~fair_tasks() { std::free(stack); }
};

// rotate: every task takes its turn, so at 10,000 tasks each pick touches records that have
// left the cache (14 MB of task records). hot: two tasks alternate ahead of n-2 others that
// wait far behind, which isolates the cost of the tree itself from the memory walk.
void pick_next_run(benchmark::State& state, bool hot) {
    fair_tasks set(int(state.range(0)));
    run_queue* rq = cpu_run_queue(0);
    for (std::size_t i = 0; i < set.tasks.size(); ++i) {
        if (hot && i >= 2) set.tasks[i].fair.virtual_ns = u64(1) << 40;
        fair_sched_class.enqueue(rq, &set.tasks[i], 0);
    }
    task_record* prev = fair_sched_class.choose_next(rq);
    rq->active_task = prev;
    for (auto _ : state) {
        rq->task_clock_ns += 100'000;   // prev ran 0.1 ms
        fair_sched_class.release_prev(rq, prev);
        prev = fair_sched_class.choose_next(rq);
        rq->active_task = prev;
        benchmark::DoNotOptimize(prev);
    }
    fair_sched_class.release_prev(rq, prev);
}

// A task wakes beside n queued ones, the leftmost is picked, runs 0.1 ms and sleeps; it is
// the one that wakes next.
void enqueue_pick_dequeue_run(benchmark::State& state) {
    fair_tasks set(int(state.range(0)) + 1);
    run_queue* rq = cpu_run_queue(0);
    for (std::size_t i = 1; i < set.tasks.size(); ++i) fair_sched_class.enqueue(rq, &set.tasks[i], 0);
    task_record* sleeper = &set.tasks[0];
    for (auto _ : state) {
        fair_sched_class.enqueue(rq, sleeper, enqueue_wakeup);
        task_record* next = fair_sched_class.choose_next(rq);
        rq->active_task = next;
        rq->task_clock_ns += 100'000;
        fair_sched_class.dequeue(rq, next, dequeue_sleep);
        fair_sched_class.release_prev(rq, next);
        rq->active_task = nullptr;
        sleeper = next;
    }
}
void BM_FairEnqueuePickDequeue(benchmark::State& state) { enqueue_pick_dequeue_run(state); }
BENCHMARK(BM_FairEnqueuePickDequeue)->Arg(10);

void BM_FairPickNext(benchmark::State& state) { pick_next_run(state, false); }
void BM_FairPickNextHot(benchmark::State& state) { pick_next_run(state, true); }
BENCHMARK(BM_FairPickNext)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_FairPickNextHot)->Arg(10)->Arg(1000)->Arg(10000);

}  // namespace
}  // namespace kern
