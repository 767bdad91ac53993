// Where a woken fair task goes on two packages of two cores: the affine test between the
// waker's CPU and the task's previous one, then the search for an idle sibling sharing the
// cache. Every CPU runs something, so the search looks at every group before it gives up.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "base/host/hw_fake.h"
#include "core/process/task_record.h"
#include "memory/host/bench_node.h"
#include "sched/balance/domains.h"
#include "sched/classes/fair.h"
#include "sched/core/run_queue.h"

namespace kern {
namespace {

constexpr u32 package_threads[max_cpus] = {1, 2, 4, 8};
constexpr u32 package_cores[max_cpus] = {3, 3, 0xc, 0xc};
u32 thread_mask_2x2(int cpu) { return package_threads[cpu]; }
u32 core_mask_2x2(int cpu) { return package_cores[cpu]; }
void free_at_once(rcu_callback_head* head, void (*func)(rcu_callback_head*)) { func(head); }

void BM_FairChooseCpuWake2x2(benchmark::State& state) {
    if (!bench_memory_node_ready(4096)) return state.SkipWithError("no node");
    host_set_current_cpu(0);
    domain_retire_call = free_at_once;
    domain_thread_mask = thread_mask_2x2;
    domain_core_mask = core_mask_2x2;
    cpu_online_word = 0xf;
    task_record busy{};
    for (int c = 0; c < max_cpus; ++c) {
        std::memset(cpu_run_queue(c), 0, sizeof(run_queue));
        run_queue_init(c, nullptr);
        run_queue* rq = cpu_run_queue(c);
        rq->active_task = &busy;
        rq->runnable_count = 1 + u32(c % 2);
        rq->queue_weight[0] = 1024 * rq->runnable_count;
    }
    cpu_mask all = {0xf};
    if (sched_domains_build(&all, nullptr) || !cpu_base_domain(0) || !cpu_base_domain(0)->parent_domain)
        return state.SkipWithError("no two-level domains");

    auto* stack = static_cast<thread_record*>(std::aligned_alloc(kernel_stack_size, kernel_stack_size));
    std::memset(stack, 0, kernel_stack_size);
    task_record t{};
    t.stack = stack;
    stack->owner_task = &t;
    stack->cpu_number = 1;   // it last ran on the other core of the waker's package
    t.class_ops = &fair_sched_class;
    t.priority = t.static_priority = t.normal_priority = 120;
    t.fair.weight = 1024;
    t.allowed_cpus.bits = 0xf;
    t.rt.allowed_count = 4;
    u32 was_on = fair_choose_cpu_on;
    fair_choose_cpu_on = 1;
    for (auto _ : state) benchmark::DoNotOptimize(fair_class_choose_cpu(&t, balance_wake, 0));
    fair_choose_cpu_on = was_on;
    for (int c = 0; c < max_cpus; ++c) cpu_domain_attach(nullptr, &default_partition_root, c);
    std::free(stack);
}
BENCHMARK(BM_FairChooseCpuWake2x2);

}  // namespace
}  // namespace kern
