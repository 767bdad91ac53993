// The task events as a table: a built task and a renamed one fired with known values, their
// sizes, the words and names at their offsets and the printed lines; a new name longer than a
// command name is cut as the name itself is. Off again, the trace points cost nothing.
#include "core/process/task_record.h"
#include "core/process/task_trace.h"
#include "core/signals/signal_records.h"
#include "trace/events/tests/event_fixture.h"

namespace kern {

extern trace_event_desc trace_event_task_new, trace_event_task_rename;

namespace event_testing {
namespace {

class task_events_test : public event_test {
protected:
    void SetUp() override {
        event_test::SetUp();
        points_set({&tracepoint_task_new, &tracepoint_task_rename});
        for (trace_event_desc* d : {&trace_event_task_new, &trace_event_task_rename}) install_listed(d);
    }
};

std::vector<std::pair<u32, u8>> name_bytes(u32 offset, const char* name) {
    std::vector<std::pair<u32, u8>> out;
    for (u32 i = 0; i < 16; i++) {
        out.push_back({offset + i, u8(*name)});
        if (*name) name++;
    }
    return out;
}

TEST_F(task_events_test, both_classes_record_and_print_their_fields) {
    static process_signal_record process{};
    static task_record child{};
    process.oom_score_adjust = -500;
    child.signal_record = &process;
    child.id_number = 7;
    strcpy(child.command_name, "sh");
    task_record* c = &child;
    std::vector<std::pair<u32, u8>> renamed = name_bytes(16, "sh");
    for (auto b : name_bytes(32, "a-very-long-com")) renamed.push_back(b);
    const event_row rows[] = {
        {"task_new", [&] { tracepoint_fire(tracepoint_task_new, c, u32(0x01200011)); }, 40,
         {{12, 7}, {32, 0x01200011}, {36, u32(-500)}},
         "task_new: pid=7 comm=sh clone_flags=0x1200011 oom_score_adj=-500", name_bytes(16, "sh")},
        {"task_rename", [&] { tracepoint_fire(tracepoint_task_rename, c, "a-very-long-command-name"); }, 52,
         {{12, 7}, {48, u32(-500)}}, "task_rename: pid=7 oldcomm=sh newcomm=a-very-long-com oom_score_adj=-500",
         renamed},
    };
    check_event_rows(rows, "task");
    EXPECT_EQ(tracepoint_task_new.enabled, 0);
    EXPECT_EQ(tracepoint_task_rename.enabled, 0);
    tracepoint_fire(tracepoint_task_new, c, 0u);
    EXPECT_TRUE(records().empty());
}

}  // namespace
}  // namespace event_testing
}  // namespace kern
