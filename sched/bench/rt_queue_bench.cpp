// Real-time queueing with 10 and 1,000 queued tasks: one task enqueued, the most urgent
// picked, that task dequeued, beside the same steps on a std::multimap by priority. The
// bitmap makes the class's cost independent of the count; the map's grows with its depth. The
// floor beside them: the same steps on a bare array of per-priority lists with a bitmap.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "core/process/task_record.h"
#include "sched/classes/rt.h"
#include "sched/core/run_queue.h"

namespace kern {
namespace {

void BM_RtEnqueuePickDequeue(benchmark::State& state) {
    int n = int(state.range(0));
    s32 saved_budget = rt_budget_us;
    rt_budget_us = -1;   // nothing charged: only the queueing is measured
    run_queue* rq = cpu_run_queue(0);
    std::memset(rq, 0, sizeof(*rq));
    run_queue_init(0, nullptr);
    std::vector<task_record> tasks(static_cast<std::size_t>(n) + 1);
    std::memset(tasks.data(), 0, sizeof(task_record) * tasks.size());
    auto* stack = static_cast<thread_record*>(std::aligned_alloc(kernel_stack_size, kernel_stack_size));
    std::memset(stack, 0, kernel_stack_size);
    task_record idle{};
    idle.stack = stack;
    idle.class_ops = &idle_sched_class;
    rq->active_task = &idle;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        task_record* t = &tasks[i];
        t->stack = stack;
        t->class_ops = &rt_sched_class;
        t->priority = t->normal_priority = int(10 + i % 80);
        t->allowed_cpus.bits = 1;
        list_init(&t->rt.list_link);
        prio_list_node_init(&t->pushable_node, 140);
        task_queues_point(t, 0);
        if (i + 1 < tasks.size()) rt_sched_class.enqueue(rq, t, 0);
    }
    task_record* extra = &tasks.back();
    extra->priority = extra->normal_priority = 50;   // among the others, not ahead of them
    for (auto _ : state) {
        rt_sched_class.enqueue(rq, extra, 0);
        task_record* t = rt_sched_class.choose_next(rq);
        benchmark::DoNotOptimize(t);
        rt_sched_class.dequeue(rq, extra, 0);
    }
    rt_budget_us = saved_budget;
    std::free(stack);
}
BENCHMARK(BM_RtEnqueuePickDequeue)->Arg(10)->Arg(1000);

void BM_MultimapEnqueuePickDequeue(benchmark::State& state) {
    int n = int(state.range(0));
    std::multimap<int, int> q;
    for (int i = 0; i < n; ++i) q.emplace(10 + i % 80, i);
    for (auto _ : state) {
        auto it = q.emplace(50, n);
        auto first = q.begin();
        benchmark::DoNotOptimize(first->second);
        q.erase(it);
    }
}
BENCHMARK(BM_MultimapEnqueuePickDequeue)->Arg(10)->Arg(1000);

// The least a queue by priority can do: a node linked at the tail of its priority's list and
// the priority's bit set, the first set bit found and its list's head read, the node unlinked
// and the bit cleared when its list empties. No task, no run-queue counts, no checks.
struct floor_node {
    floor_node* next;
    floor_node* prev;
    int priority;
};
struct floor_queue {
    u32 bits[4];
    floor_node heads[128];
};

inline void floor_enqueue(floor_queue* q, floor_node* n) {
    floor_node* h = &q->heads[n->priority];
    n->next = h;
    n->prev = h->prev;
    h->prev->next = n;
    h->prev = n;
    q->bits[n->priority / 32] |= 1u << (n->priority % 32);
}
inline floor_node* floor_pick(floor_queue* q) {
    for (int w = 0; w < 4; ++w)
        if (q->bits[w]) return q->heads[w * 32 + __builtin_ctz(q->bits[w])].next;
    return nullptr;
}
inline void floor_dequeue(floor_queue* q, floor_node* n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
    floor_node* h = &q->heads[n->priority];
    if (h->next == h) q->bits[n->priority / 32] &= ~(1u << (n->priority % 32));
}

void BM_PriorityArrayFloor(benchmark::State& state) {
    int n = int(state.range(0));
    static floor_queue q;
    std::memset(q.bits, 0, sizeof(q.bits));
    for (floor_node& h : q.heads) h.next = h.prev = &h;
    std::vector<floor_node> nodes(static_cast<std::size_t>(n) + 1);
    for (int i = 0; i < n; ++i) {
        nodes[std::size_t(i)].priority = 10 + i % 80;
        floor_enqueue(&q, &nodes[std::size_t(i)]);
    }
    floor_node* extra = &nodes.back();
    extra->priority = 50;
    for (auto _ : state) {
        floor_enqueue(&q, extra);
        floor_node* t = floor_pick(&q);
        benchmark::DoNotOptimize(t);
        floor_dequeue(&q, extra);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PriorityArrayFloor)->Arg(10)->Arg(1000);

}  // namespace
}  // namespace kern
