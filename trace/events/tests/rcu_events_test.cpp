// The read-copy-update event: its text after the fixed part, the location word naming it, and
// the printed line.
#include "sched/rcu/rcu_trace.h"
#include "trace/events/tests/event_fixture.h"

namespace kern {

extern trace_event_desc trace_event_rcu_utilisation;

namespace event_testing {
namespace {

class rcu_events_test : public event_test {
protected:
    void SetUp() override {
        event_test::SetUp();
        points_set({&tracepoint_rcu_utilisation});
        install_listed(&trace_event_rcu_utilisation);
    }
};

TEST_F(rcu_events_test, the_text_is_recorded_after_the_fixed_part) {
    // 16 bytes and the terminator from offset 16; the ring rounds the record to 36.
    const char* text = "tick check start";
    const event_row rows[] = {
        {"rcu_utilisation", [&] { tracepoint_fire(tracepoint_rcu_utilisation, text); }, 36,
         {{12, 16u | (17u << 16)}}, "rcu_utilisation: text=tick check start", {{16, 't'}, {31, 't'}, {32, 0}}},
    };
    check_event_rows(rows, "rcu");
}

}  // namespace
}  // namespace event_testing
}  // namespace kern
