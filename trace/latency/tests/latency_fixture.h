#pragma once
// The latency tracers over the trace core's test support: the scheduler's trace points as
// the built-in table, the test clock, small buffers, and tasks with thread records of their
// own (priority and CPU as a test sets them).
#include <memory>
#include <vector>

#include "base/host/testing/linear_window.h"
#include "memory/host/testing/fake_node.h"
#include "sched/core/sched_trace.h"
#include "trace/function/fnhook.h"
#include "trace/function/graph_tracer.h"
#include "trace/latency/latency.h"
#include "trace/tests/trace_core_fixture.h"

namespace kern {
namespace latency_testing {

using ring_testing::clock_now;

inline tracepoint_record* const sched_points[] = {&tracepoint_sched_switch, &tracepoint_sched_wake,
                                                  &tracepoint_sched_wake_new, &tracepoint_sched_migrate};

class latency_test : public trace_testing::trace_core_test {
protected:
    u32 saved_bytes = 0;
    void SetUp() override {
        // The trace-point registry allocates from the slab.
        ASSERT_TRUE(linear_window_map(linear_window_default_mb));
        fake_cpus_setup();
        host_set_current_cpu(0);
        fake_node_build(true);
        trace_core_test::SetUp();
        tracepoint_builtin_table_set(std::begin(sched_points), std::end(sched_points));
        saved_bytes = trace_buffer_bytes_per_cpu;
        trace_buffer_bytes_per_cpu = 4 * ring_data_size;
        trace_max_latency = 0;
        trace_threshold_ns = 0;
        irqsoff_max_sequence = 0;
        latency_tracers_register();
        host_irq_flags = eflags_if;
        ASSERT_EQ(preempt_count(), 0);
    }
    void TearDown() override {
        trace_tracer_switch("nop");
        // The function callbacks the tracers registered, and the stacks of graph display.
        graph_forget();
        fnhook_forget();
        trace_threshold_ns = 0;
        trace_buffer_bytes_per_cpu = saved_bytes;
        host_irq_flags = eflags_if;
        tracepoint_builtin_table_set(nullptr, nullptr);
        trace_core_test::TearDown();
    }
    // A task with its own thread record, on `cpu`, at priority `prio`.
    task_record* task(s32 pid, s32 prio, int cpu = 0) {
        auto t = std::make_unique<task_record>();
        auto th = std::make_unique<thread_record>();
        th->cpu_number = u32(cpu);
        t->stack = th.get();
        t->id_number = pid;
        t->priority = prio;
        t->static_priority = prio;
        t->use_count = 1;
        t->class_ops = nullptr;
        threads_.push_back(std::move(th));
        owned_.push_back(std::move(t));
        return owned_.back().get();
    }
    // The records of `type` in the global trace array, across all CPUs.
    static int records_of(u16 type) {
        int n = 0;
        for (int cpu = 0; cpu < trace_cpus; cpu++) {
            while (ring_event* e = ring_consume(trace_global.ring, cpu, nullptr, nullptr)) {
                auto* h = static_cast<trace_record_header*>(ring_event_payload(e));
                if (h->type == type) n++;
            }
        }
        return n;
    }
    std::vector<std::unique_ptr<task_record>> owned_;
    std::vector<std::unique_ptr<thread_record>> threads_;
};

}  // namespace latency_testing
}  // namespace kern
