#pragma once
// Trace events over the trace core: slab memory, the global rings from malloc'd pages, the
// core record types, a trace point of the test's own in the registry, and user buffers that
// are plain host memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/host/hw_fake.h"
#include "base/percpu.h"
#include "core/process/task_list.h"
#include "memory/host/testing/fake_node.h"
#include "sched/rcu/rcu.h"
#include "trace/events/event_framework.h"
#include "trace/ring_buffer.h"
#include "trace/tests/ring_fixture.h"
#include "trace/trace_core.h"
#include "trace/trace_iterator.h"
#include "trace/trace_output.h"
#include "trace/tracepoint.h"
#include "x86/task/thread.h"

namespace kern {
namespace event_testing {

class event_test : public fake_slab_test {
protected:
    const ring_environment* saved_env = nullptr;
    task_record* saved_task = nullptr;
    task_record task{};
    u32 saved_limit = 0;
    std::vector<tracepoint_record*> points;

    void SetUp() override {
        fake_slab_test::SetUp();
        list_init(&all_tasks);   // tasks of earlier tests lived in memory that is gone
        saved_env = ring_env;
        ring_env = &ring_testing::malloc_environment;
        saved_task = per_cpu(running_task, 0);
        task.id_number = 42;
        per_cpu(running_task, 0) = &task;
        trace_core_forget();
        trace_event_types_forget();
        ASSERT_EQ(trace_output_core_register(), 0);
        ASSERT_EQ(trace_core_start(4 * ring_data_size), 0);
        ring_clock_set(trace_global.ring, ring_testing::test_clock);
        saved_limit = current_thread()->user_address_limit;
        current_thread()->user_address_limit = 0xffffffffu;
    }
    void TearDown() override {
        trace_events_forget();
        for (tracepoint_record* p : points) tracepoint_probe_remove(p->name, nullptr, nullptr);
        tracepoint_pending_commit();
        rcu_callbacks_run();
        tracepoint_builtin_table_set(nullptr, nullptr);
        current_thread()->user_address_limit = saved_limit;
        trace_core_forget();
        trace_event_types_forget();
        per_cpu(running_task, 0) = saved_task;
        ring_env = saved_env;
        fake_slab_test::TearDown();
    }
    // The registry's built-in table: these trace points.
    void points_set(std::vector<tracepoint_record*> list) {
        points = std::move(list);
        tracepoint_builtin_table_set(points.data(), points.data() + points.size());
    }
    // Listed as installation lists it, without its directory (no file system here).
    static void install_listed(trace_event_desc* d) {
        trace_event_family* c = d->family;
        if (!c->fields.next) list_init(&c->fields);
        if (c->raw_init) {
            ASSERT_EQ(c->raw_init(d), 0);
        }
        if (list_empty(trace_event_fields(d))) {
            ASSERT_EQ(c->fields_declare(d), 0);
        }
        list_add(&d->link, &trace_event_list);
    }
    // Every record of CPU 0, oldest first, as bytes.
    static std::vector<std::string> records() {
        std::vector<std::string> out;
        u64 ts;
        u32 lost;
        while (ring_event* e = ring_consume(trace_global.ring, 0, &ts, &lost))
            out.emplace_back(static_cast<const char*>(ring_event_payload(e)), ring_event_length(e));
        return out;
    }
    // The listing's text of every record.
    static std::string listing() {
        auto* iter = new trace_iterator;
        trace_iterator_init(iter, &trace_global, trace_all_cpus);
        std::string out;
        std::vector<char> buf(4095);
        for (;;) {
            long n = trace_pipe_read_iter(iter, true, buf.data(), 4095);
            if (n <= 0) break;
            out.append(buf.data(), size_t(n));
        }
        delete iter;
        return out;
    }
    template <typename T>
    static T at(const std::string& record, u32 offset) {
        T v;
        std::memcpy(&v, record.data() + offset, sizeof v);
        return v;
    }
};

}  // namespace event_testing
}  // namespace kern
