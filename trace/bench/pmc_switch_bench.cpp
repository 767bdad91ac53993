// A task switch between two tasks as the scheduler core makes it on one CPU, each task with
// one task event (the switch hooks take one context out and put the other in), beside the
// same switch with no event (the hooks' gate closed). The switch here is the core's steps
// short of the pick and of changing stacks: the quiescent-state note, the run-queue lock and
// clock, the switch trace point, the switch-out hook, the address-space switch, the machine
// half (FPU, TSS, segments) and the switch tail, which runs the switch-in hook.
#include <benchmark/benchmark.h>

#include "base/hw.h"
#include "base/spinlock.h"
#include "sched/core/sched_trace.h"
#include "trace/bench/pmc_bench_world.h"
#include "sched/rcu/rcu.h"
#include "trace/tracepoint.h"
#include "x86/paging/page_table.h"
#include "x86/task/task_arch.h"

namespace {

using namespace kern;

void switch_once(task_record* prev, task_record* next) {
    run_queue* rq = cpu_run_queue(0);
    irq_disable();
    rcu_cpu_context_switch_note(0);
    spinlock_raw_acquire(&rq->lock);
    rq->schedule_count++;
    prev->involuntary_switches++;
    run_queue_clock_update(rq);
    rq->switch_count++;
    rq->active_task = next;
    next->running_on_cpu = 1;
    tracepoint_fire(tracepoint_sched_switch, prev, next);
    if (__atomic_load_n(&pmc_task_switch_users, __ATOMIC_RELAXED)) event_switch_out_hook(prev, next);
    address_space_switch(prev, next);
    thread_switch_finish(prev, next);
    pmc_bench_run_as(next);
    task_switch_finish(rq, prev);
}

// Two switches a round, there and back.
void switches_run(benchmark::State& state) {
    task_record* a = &pmc_world.user[0].task;
    task_record* b = &pmc_world.user[1].task;
    for (auto _ : state) {
        switch_once(a, b);
        switch_once(b, a);
    }
    state.counters["per_switch"] =
        benchmark::Counter(2, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void switch_one_task_event_each(benchmark::State& state) {
    if (!pmc_bench_ready()) return state.SkipWithError("no world");
    task_record* a = &pmc_world.user[0].task;
    task_record* b = &pmc_world.user[1].task;
    pmc_event* ea = pmc_bench_event(a, sw_page_faults);
    pmc_event* eb = pmc_bench_event(b, sw_page_faults);
    if (!ea || !eb) return state.SkipWithError("no events");
    switches_run(state);
    // Each event ran while its task did: the last switch put the first task's back on.
    bool ran = ea->state == pmc_state_active && eb->state == pmc_state_inactive;
    event_kernel_counter_release(eb);
    event_kernel_counter_release(ea);
    if (!ran) state.SkipWithError("the events did not follow their tasks");
}
BENCHMARK(switch_one_task_event_each)->Name("pmc/switch_one_task_event_each");

void switch_floor_no_event(benchmark::State& state) {
    if (!pmc_bench_ready()) return state.SkipWithError("no world");
    if (__atomic_load_n(&pmc_task_switch_users, __ATOMIC_RELAXED)) return state.SkipWithError("a task event is open");
    switches_run(state);
}
BENCHMARK(switch_floor_no_event)->Name("pmc/switch_floor_no_event");

}  // namespace
