// A fair enqueue and dequeue of one task beside 10 others, in the root group and two groups
// deep: each level adds its load and share updates, which must stay a small part of the cost.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/process/task_record.h"
#include "sched/classes/fair.h"
#include "sched/core/run_queue.h"
#include "sched/classes/task_group.h"

namespace kern {
namespace {

// Times the fair class's enqueue and dequeue of one task with 10 others queued in the same group,
// at depth 0 or 2. Each level bundles a group with its queue, its entity and the per-CPU pointer
// arrays the group refers to. The run links the levels from the root downwards, then puts the
// tasks in the deepest group.
struct level {
    task_group_record group{};
    fair_queue* queues[max_cpus] = {};
    fair_entity* entities[max_cpus] = {};
    fair_queue queue{};
    fair_entity entity{};
};

void enqueue_dequeue_run(benchmark::State& state) {
    int depth = int(state.range(0));
    run_queue* rq = cpu_run_queue(0);
    std::memset(rq, 0, sizeof(*rq));
    run_queue_init(0, nullptr);
    // Two levels are the most a run can ask for; the depth argument must not exceed that.
    static level levels[2];
    fair_entity* parent = nullptr;
    task_group_record* group = nullptr;
    for (int d = 0; d < depth; d++) {
        level& l = levels[d];
        l = level{};
        l.group.fair_queues = l.queues;
        l.group.fair_entities = l.entities;
        l.group.share = group_share_default;
        // The first level hangs from the root group, the second from the first.
        l.group.parent = group ? group : &task_group_root;
        fair_queue_init(&l.queue);
        fair_group_entry_init(&l.group, &l.queue, &l.entity, 0, parent);
        parent = &l.entity;
        group = &l.group;
    }
    // Task 0 is the one timed; the other 10 stay queued.
    constexpr int n = 11;
    std::vector<task_record> tasks(n);
    std::memset(tasks.data(), 0, sizeof(task_record) * n);
    auto* stack = static_cast<thread_record*>(std::aligned_alloc(kernel_stack_size, kernel_stack_size));
    std::memset(stack, 0, kernel_stack_size);
    for (int i = 0; i < n; ++i) {
        task_record* t = &tasks[std::size_t(i)];
        t->stack = stack;
        t->class_ops = &fair_sched_class;
        t->priority = t->static_priority = t->normal_priority = 120;
        t->fair.weight = 1024;
        t->fair.virtual_ns = u64(std::rand() % 1'000'000);
        // At depth 0 no level was built, so this is null.
        t->owning_group = group;
        list_init(&t->fair.task_link);
        task_queues_point(t, 0);
        if (i) fair_sched_class.enqueue(rq, t, 0);
    }
    task_record* t = &tasks[0];
    for (auto _ : state) {
        // Each iteration advances the queue's task clock by 100,000 ns, so the updates see time
        // pass.
        rq->task_clock_ns += 100'000;
        fair_sched_class.enqueue(rq, t, 0);
        fair_sched_class.dequeue(rq, t, 0);
        benchmark::DoNotOptimize(rq->queue_weight[0]);
    }
    std::free(stack);
}
void BM_FairEnqueueDequeueDepth(benchmark::State& state) { enqueue_dequeue_run(state); }
BENCHMARK(BM_FairEnqueueDequeueDepth)->Arg(0)->Arg(2);

}  // namespace
}  // namespace kern
