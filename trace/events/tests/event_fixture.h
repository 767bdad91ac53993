#pragma once
// Trace events over the trace core: slab memory, the global rings from malloc'd pages, the
// core record types, a trace point of the test's own in the registry, and user buffers that
// are plain host memory.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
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

// A value a record holds at an offset, of a size in bytes (4 unless given).
struct record_word {
    u32 offset, size;
    u64 value;
    record_word(u32 at, u64 v) : offset(at), size(4), value(v) {}
    record_word(u32 at, u32 bytes, u64 v) : offset(at), size(bytes), value(v) {}
};
// One event of a class table: fired alone it writes one record of its size holding these
// words and bytes; fired with the others its line comes in the listing in table order.
struct event_row {
    const char* event;
    std::function<void()> fire;
    u32 size;
    std::vector<record_word> words;
    std::string text;
    std::vector<std::pair<u32, u8>> bytes = {};
};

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
    // Each row's record alone, then all of them read back as one listing; the system's
    // events are off again afterwards.
    template <size_t n>
    static void check_event_rows(const event_row (&rows)[n], const char* system) {
        for (const event_row& r : rows) {
            SCOPED_TRACE(r.event);
            ASSERT_EQ(events_set_clear_by_name(nullptr, nullptr, r.event, 1), 0);
            r.fire();
            ASSERT_EQ(events_set_clear_by_name(nullptr, nullptr, r.event, 0), 0);
            auto recs = records();
            ASSERT_EQ(recs.size(), 1u);
            EXPECT_EQ(recs[0].size(), r.size);
            for (const record_word& w : r.words) {
                u64 v = 0;
                std::memcpy(&v, recs[0].data() + w.offset, w.size);
                EXPECT_EQ(v, w.value) << "offset " << w.offset;
            }
            for (auto [offset, value] : r.bytes) EXPECT_EQ(at<u8>(recs[0], offset), value) << offset;
        }
        for (const event_row& r : rows) {
            events_set_clear_by_name(nullptr, nullptr, r.event, 1);
            r.fire();
        }
        std::string text = listing();
        size_t from = 0;
        for (const event_row& r : rows) {
            size_t found = text.find(r.text + "\n", from);
            EXPECT_NE(found, std::string::npos) << r.text << "\n" << text;
            if (found != std::string::npos) from = found;
        }
        events_set_clear_by_name(nullptr, system, nullptr, 0);
    }
};

}  // namespace event_testing
}  // namespace kern
