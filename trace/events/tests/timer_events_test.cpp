// The timers' event classes as a table: each fired with known values, its record's size and
// the words at their offsets, and the printed line.
#include <functional>

#include "irq_time/timers/precise_timer.h"
#include "irq_time/timers/timer_events.h"
#include "irq_time/timers/wheel_timer.h"
#include "trace/events/tests/event_fixture.h"

namespace kern {

extern trace_event_desc trace_event_wheel_timer_init, trace_event_wheel_timer_start, trace_event_wheel_timer_expire_entry,
    trace_event_wheel_timer_cancel, trace_event_precise_timer_init, trace_event_precise_timer_start,
    trace_event_precise_timer_expire_entry, trace_event_precise_timer_cancel, trace_event_interval_timer_state,
    trace_event_interval_timer_expire;

namespace event_testing {
namespace {

void callback(u32) {}
int routine(precise_timer*) { return 0; }

class timer_events_test : public event_test {
protected:
    void SetUp() override {
        event_test::SetUp();
        points_set({&tracepoint_wheel_timer_init, &tracepoint_wheel_timer_start, &tracepoint_wheel_timer_expire_entry,
                    &tracepoint_wheel_timer_cancel, &tracepoint_precise_timer_init, &tracepoint_precise_timer_start,
                    &tracepoint_precise_timer_expire_entry, &tracepoint_precise_timer_cancel,
                    &tracepoint_interval_timer_state, &tracepoint_interval_timer_expire});
        for (trace_event_desc* d :
             {&trace_event_wheel_timer_init, &trace_event_wheel_timer_start, &trace_event_wheel_timer_expire_entry,
              &trace_event_wheel_timer_cancel, &trace_event_precise_timer_init, &trace_event_precise_timer_start,
              &trace_event_precise_timer_expire_entry, &trace_event_precise_timer_cancel,
              &trace_event_interval_timer_state, &trace_event_interval_timer_expire})
            install_listed(d);
    }
};

struct row {
    const char* event;
    std::function<void()> fire;
    u32 size;
    std::vector<std::pair<u32, u32>> words;   // offset, 32-bit value there
    std::string text;
};

TEST_F(timer_events_test, every_class_records_and_prints_its_fields) {
    static wheel_timer wt{};
    static precise_timer pt{};
    wt.callback = callback;
    pt.routine = routine;
    pt.expiry_ns = 5000000000ll;
    pt.soft_expiry_ns = 4999000000ll;
    char w[16], wf[16], p[16], pf[16];
    snprintf(w, sizeof w, "0x%x", u32(uptr(&wt)));
    snprintf(wf, sizeof wf, "0x%x", u32(reinterpret_cast<uptr>(&callback)));
    snprintf(p, sizeof p, "0x%x", u32(uptr(&pt)));
    snprintf(pf, sizeof pf, "0x%x", u32(reinterpret_cast<uptr>(&routine)));
    const wheel_timer* cw = &wt;
    const precise_timer* cp = &pt;
    std::vector<row> rows = {
        {"wheel_timer_init", [&] { tracepoint_fire(tracepoint_wheel_timer_init, cw); }, 16, {{12, u32(uptr(&wt))}},
         std::string("wheel_timer_init: timer=") + w},
        {"wheel_timer_start", [&] { tracepoint_fire(tracepoint_wheel_timer_start, cw, 1010u, 1000u); }, 28,
         {{16, u32(reinterpret_cast<uptr>(&callback))}, {20, 1010}, {24, 1000}},
         std::string("wheel_timer_start: timer=") + w + " function=" + wf + " expires=1010 [timeout=10]"},
        {"wheel_timer_expire_entry", [&] { tracepoint_fire(tracepoint_wheel_timer_expire_entry, cw, 1011u); }, 24,
         {{16, 1011}, {20, u32(reinterpret_cast<uptr>(&callback))}},
         std::string("wheel_timer_expire_entry: timer=") + w + " function=" + wf + " now=1011"},
        {"wheel_timer_cancel", [&] { tracepoint_fire(tracepoint_wheel_timer_cancel, cw); }, 16, {{12, u32(uptr(&wt))}},
         std::string("wheel_timer_cancel: timer=") + w},
        {"precise_timer_init", [&] { tracepoint_fire(tracepoint_precise_timer_init, cp, s32(0), 1u); }, 24,
         {{16, 0}, {20, 1}}, std::string("precise_timer_init: timer=") + p + " clockid=real mode=relative"},
        {"precise_timer_start", [&] { tracepoint_fire(tracepoint_precise_timer_start, cp); }, 36,
         {{20, u32(5000000000ll)}, {24, u32(5000000000ll >> 32)}, {28, u32(4999000000ll)}},
         std::string("precise_timer_start: timer=") + p + " function=" + pf +
             " expires=5000000000 softexpires=4999000000"},
        {"precise_timer_expire_entry", [&] { tracepoint_fire(tracepoint_precise_timer_expire_entry, cp, s64(-3)); }, 28,
         {{16, 0xfffffffdu}, {20, 0xffffffffu}, {24, u32(reinterpret_cast<uptr>(&routine))}},
         std::string("precise_timer_expire_entry: timer=") + p + " function=" + pf + " now=-3"},
        {"precise_timer_cancel", [&] { tracepoint_fire(tracepoint_precise_timer_cancel, cp); }, 16,
         {{12, u32(uptr(&pt))}}, std::string("precise_timer_cancel: timer=") + p},
        {"interval_timer_state",
         [] { tracepoint_fire(tracepoint_interval_timer_state, s32(1), 77u, s32(2), s32(500), s32(0), s32(-1)); }, 36,
         {{12, 1}, {16, 77}, {20, 2}, {24, 500}, {32, 0xffffffffu}},
         "interval_timer_state: which=1 expires=77 value_sec=2 value_usec=500 interval_sec=0 interval_usec=-1"},
        {"interval_timer_expire", [] { tracepoint_fire(tracepoint_interval_timer_expire, s32(0), s32(31), 0u); }, 24,
         {{12, 0}, {16, 31}, {20, 0}}, "interval_timer_expire: which=0 pid=31 now=0"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.event);
        ASSERT_EQ(events_set_clear_by_name(nullptr, nullptr, r.event, 1), 0);
        r.fire();
        ASSERT_EQ(events_set_clear_by_name(nullptr, nullptr, r.event, 0), 0);
        auto recs = records();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].size(), r.size);
        for (auto [offset, value] : r.words) EXPECT_EQ(at<u32>(recs[0], offset), value) << offset;
    }
    for (const row& r : rows) {
        events_set_clear_by_name(nullptr, nullptr, r.event, 1);
        r.fire();
    }
    std::string text = listing();
    size_t from = 0;
    for (const row& r : rows) {
        size_t at_ = text.find(r.text + "\n", from);
        EXPECT_NE(at_, std::string::npos) << r.text << "\n" << text;
        if (at_ != std::string::npos) from = at_;
    }
    events_set_clear_by_name(nullptr, "timer", nullptr, 0);
}

}  // namespace
}  // namespace event_testing
}  // namespace kern
