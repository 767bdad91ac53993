#pragma once
// The trace core over the ring test support: both arrays' rings from malloc'd pages, the
// test's clock, the core record types registered, and test buffers standing for user memory.
#include <string>
#include <vector>

#include "trace/ring_buffer.h"
#include "trace/saved_names.h"
#include "trace/tests/ring_fixture.h"
#include "trace/trace_core.h"
#include "trace/trace_iterator.h"
#include "trace/trace_output.h"
#include "x86/task/thread.h"

namespace kern {
namespace trace_testing {

using ring_testing::clock_now;

class trace_core_test : public ring_testing::ring_test {
protected:
    u32 saved_limit = 0;
    // Runs before the rings are made: a fixture may give them other memory.
    virtual void memory_setup() {}
    void SetUp() override {
        ring_test::SetUp();
        memory_setup();
        trace_core_forget();
        trace_event_types_forget();
        saved_cmdlines_reset();
        ASSERT_EQ(trace_output_core_register(), 0);
        ASSERT_EQ(trace_core_start(4 * ring_data_size), 0);
        ring_clock_set(trace_global.ring, ring_testing::test_clock);
        ring_clock_set(trace_max.ring, ring_testing::test_clock);
        saved_limit = current_thread()->user_address_limit;
        current_thread()->user_address_limit = 0xffffffffu;
        for (int cpu = 0; cpu < max_cpus; cpu++) tasks_[cpu].id_number = 100 + cpu;
    }
    void TearDown() override {
        current_thread()->user_address_limit = saved_limit;
        trace_core_forget();
        trace_event_types_forget();
        ring_test::TearDown();
    }
    // A record of `type` with the payload after the common header.
    static void record(u16 type, const void* body, u32 body_size, int cpu = 0) {
        host_set_current_cpu(cpu);
        ring_event* e = trace_buffer_reserve(trace_global.ring, type, 12 + body_size, eflags_if, 0);
        ASSERT_NE(e, nullptr);
        memcpy(static_cast<u8*>(ring_event_payload(e)) + 12, body, body_size);
        ring_commit(trace_global.ring, e);
        host_set_current_cpu(0);
    }
    // Everything the pipe hands out, in reads of `chunk` bytes, non-blocking.
    static std::string drain(u32 options, u32 chunk = 4095) {
        trace_iterator* iter = new trace_iterator;
        trace_iterator_init(iter, &trace_global, trace_all_cpus);
        u32 saved = trace_option_word;
        trace_option_word = options;
        std::string out;
        std::vector<char> buf(chunk);
        for (;;) {
            long n = trace_pipe_read_iter(iter, true, buf.data(), chunk);
            if (n <= 0) break;
            out.append(buf.data(), size_t(n));
        }
        trace_option_word = saved;
        delete iter;
        return out;
    }
};

}  // namespace trace_testing
}  // namespace kern
