// The signal events as a table: generated signals with a record of their own and with the
// two markers (a user's send, the kernel's), and a delivered one; each fired with known
// values, its size, the words at their offsets and the printed line.
#include "core/process/task_record.h"
#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "core/signals/signal_trace.h"
#include "trace/events/tests/event_fixture.h"

namespace kern {

extern trace_event_desc trace_event_signal_generate, trace_event_signal_deliver;

namespace event_testing {
namespace {

class signal_events_test : public event_test {
protected:
    void SetUp() override {
        event_test::SetUp();
        points_set({&tracepoint_signal_generate, &tracepoint_signal_deliver});
        for (trace_event_desc* d : {&trace_event_signal_generate, &trace_event_signal_deliver}) install_listed(d);
    }
};

TEST_F(signal_events_test, both_classes_record_and_print_their_fields) {
    static task_record target{};
    target.id_number = 9;
    strcpy(target.command_name, "worker");
    task_record* t = &target;
    signal_info_record queued{};
    queued.signal_number = 34;
    queued.error_number = 5;
    queued.code = -1;
    signal_info_record user{};
    user.signal_number = 10;
    signal_action action{0x8048abc, 0x14000000, 0, {0}};
    const std::vector<std::pair<u32, u8>> comm = {{24, 'w'}, {29, 'r'}, {30, 0}, {39, 0}};
    const event_row rows[] = {
        {"signal_generate",
         [&] { tracepoint_fire(tracepoint_signal_generate, 34, &queued, t, 1, int(signal_generate_info_lost)); }, 52,
         {{12, 34}, {16, 5}, {20, u32(-1)}, {40, 9}, {44, 1}, {48, 4}},
         "signal_generate: sig=34 errno=5 code=-1 comm=worker pid=9 group=1 result=4", comm},
        {"signal_generate",
         [&] { tracepoint_fire(tracepoint_signal_generate, 15, signal_info_none, t, 0, int(signal_generate_ignored)); },
         52, {{12, 15}, {16, 0}, {20, 0}, {44, 0}, {48, 1}},
         "signal_generate: sig=15 errno=0 code=0 comm=worker pid=9 group=0 result=1"},
        {"signal_generate",
         [&] { tracepoint_fire(tracepoint_signal_generate, 9, signal_info_forced, t, 0, int(signal_generate_delivered)); },
         52, {{12, 9}, {20, 0x80}, {48, 0}}, "signal_generate: sig=9 errno=0 code=128 comm=worker pid=9 group=0 result=0"},
        {"signal_deliver", [&] { tracepoint_fire(tracepoint_signal_deliver, 10, &user, &action); }, 32,
         {{12, 10}, {16, 0}, {20, 0}, {24, 0x8048abc}, {28, 0x14000000}},
         "signal_deliver: sig=10 errno=0 code=0 sa_handler=0x8048abc sa_flags=0x14000000"},
    };
    check_event_rows(rows, "signal");
    EXPECT_EQ(tracepoint_signal_generate.enabled, 0);
}

}  // namespace
}  // namespace event_testing
}  // namespace kern
