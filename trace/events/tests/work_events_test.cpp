// The work queues' event classes as a table: each fired with known values, its record's size
// and the words at their offsets, and the printed line.
#include <cstdio>
#include <string>

#include "sched/work/work_trace.h"
#include "trace/events/tests/event_fixture.h"

namespace kern {

extern trace_event_desc trace_event_work_queued, trace_event_work_activated, trace_event_work_started,
    trace_event_work_finished;

namespace event_testing {
namespace {

void work_function(work_item*) {}
void other_function(work_item*) {}

class work_events_test : public event_test {
protected:
    void SetUp() override {
        event_test::SetUp();
        points_set({&tracepoint_work_queued, &tracepoint_work_activated, &tracepoint_work_started,
                    &tracepoint_work_finished});
        for (trace_event_desc* d : {&trace_event_work_queued, &trace_event_work_activated, &trace_event_work_started,
                                    &trace_event_work_finished})
            install_listed(d);
    }
};

std::string hex(uptr v) {
    char s[16];
    snprintf(s, sizeof s, "0x%x", u32(v));
    return s;
}

// The queued record takes the function from the item; the started one the function the
// worker is about to call (the item may have been given another since).
TEST_F(work_events_test, every_class_records_and_prints_its_fields) {
    static work_item item{};
    static work_queue_record queue{};
    item.func = work_function;
    const work_item* w = &item;
    const work_queue_record* q = &queue;
    const u32 wa = u32(uptr(&item)), qa = u32(uptr(&queue));
    const u32 fa = u32(reinterpret_cast<uptr>(&work_function)), oa = u32(reinterpret_cast<uptr>(&other_function));
    const event_row rows[] = {
        {"work_queued", [&] { tracepoint_fire(tracepoint_work_queued, w, q, 0xffffffffu, 4u); }, 32,
         {{12, wa}, {16, fa}, {20, qa}, {24, 0xffffffffu}, {28, 4}},
         "work_queued: work=" + hex(wa) + " function=" + hex(fa) + " queue=" + hex(qa) + " req_cpu=4294967295 cpu=4"},
        {"work_activated", [&] { tracepoint_fire(tracepoint_work_activated, w); }, 16, {{12, wa}},
         "work_activated: work=" + hex(wa)},
        {"work_started", [&] { tracepoint_fire(tracepoint_work_started, w, &other_function); }, 20,
         {{12, wa}, {16, oa}}, "work_started: work=" + hex(wa) + " function=" + hex(oa)},
        {"work_finished", [&] { tracepoint_fire(tracepoint_work_finished, w); }, 16, {{12, wa}},
         "work_finished: work=" + hex(wa)},
    };
    check_event_rows(rows, "work");
}

}  // namespace
}  // namespace event_testing
}  // namespace kern
