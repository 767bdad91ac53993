// The module event classes as a table: fired with known values (the reference events through
// the reference routines themselves), their sizes, the words at their offsets, the name after
// the fixed part, and the printed lines.
#include <functional>

#include "services/module.h"
#include "services/module_events.h"
#include "services/module_record.h"
#include "trace/events/tests/event_fixture.h"

namespace kern {

extern trace_event_desc trace_event_module_load, trace_event_module_free, trace_event_module_get,
    trace_event_module_put, trace_event_module_request;

namespace event_testing {
namespace {

class module_events_test : public event_test {
protected:
    void SetUp() override {
        event_test::SetUp();
        points_set({&tracepoint_module_load, &tracepoint_module_free, &tracepoint_module_get, &tracepoint_module_put,
                    &tracepoint_module_request});
        for (trace_event_desc* d : {&trace_event_module_load, &trace_event_module_free, &trace_event_module_get,
                                    &trace_event_module_put, &trace_event_module_request})
            install_listed(d);
    }
};

TEST_F(module_events_test, every_class_records_and_prints_its_fields) {
    static module_ref_counters refs[max_cpus];
    static module_record m{};
    strcpy(m.name, "demo");
    m.taints = module_taint_out_of_tree | 2 | 0x8;   // a bit without a letter prints in hex
    m.refs = refs;
    m.state = module_state_live;
    refs[0] = {3, 1};
    const module_record* cm = &m;
    struct row {
        const char* event;
        std::function<void()> fire;
        u32 size;   // as the ring keeps it: fixed part, name and terminator, in whole words
        std::vector<std::pair<u32, u32>> words;   // offset, 32-bit value there
        u32 name_at;
        std::string text;   // the line after the event's name and ": "
    } rows[] = {
        {"module_load", [&] { tracepoint_fire(tracepoint_module_load, cm); }, 28, {{12, 0x100a}, {16, 20 | 5 << 16}}, 20,
         "name=demo taints=OF0x8"},
        {"module_free", [&] { tracepoint_fire(tracepoint_module_free, cm); }, 24, {{12, 16 | 5 << 16}}, 16,
         "name=demo"},
        // gets 3 + 1, puts 1: the count the site sees is 5; then a put makes it 6.
        {"module_get", [&] { module_ref_get(&m); }, 32, {{16, 5}, {20, 24 | 5 << 16}}, 24, "refcnt=5 name=demo"},
        {"module_put", [&] { module_ref_put(&m); }, 32, {{16, 6}, {20, 24 | 5 << 16}}, 24, "refcnt=6 name=demo"},
        {"module_request",
         [] { tracepoint_fire(tracepoint_module_request, static_cast<const char*>("fs-ext9"), 1u, 0xc0101234u); }, 32,
         {{12, 0xc0101234u}, {16, 1}, {20, 24 | 8 << 16}}, 24, "ip=0xc0101234 wait=1 name=fs-ext9"},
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
        EXPECT_STREQ(recs[0].c_str() + r.name_at, std::string(r.event) == "module_request" ? "fs-ext9" : "demo");
    }
    // The reference events name the routine's caller, not the routine.
    refs[0] = {0, 0};
    events_set_clear_by_name(nullptr, nullptr, "module_get", 1);
    module_ref_get(&m);
    events_set_clear_by_name(nullptr, nullptr, "module_get", 0);
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    uptr ip = at<u32>(recs[0], 12);
    EXPECT_FALSE(ip >= uptr(&module_ref_get) && ip < uptr(&module_ref_get) + 64) << std::hex << ip;
    EXPECT_EQ(at<u32>(recs[0], 16), 1u);
    module_ref_put(&m);

    refs[0] = {3, 1};
    for (const row& r : rows) {
        events_set_clear_by_name(nullptr, nullptr, r.event, 1);
        r.fire();
    }
    std::string text = listing();
    size_t from = 0;
    for (const row& r : rows) {
        size_t at_ = text.find(std::string(r.event) + ": ", from);
        ASSERT_NE(at_, std::string::npos) << r.event << "\n" << text;
        size_t end = text.find('\n', at_);
        EXPECT_NE(text.substr(at_, end - at_).find(r.text), std::string::npos) << text.substr(at_, end - at_);
        from = end;
    }
    events_set_clear_by_name(nullptr, "module", nullptr, 0);
}

}  // namespace
}  // namespace event_testing
}  // namespace kern
