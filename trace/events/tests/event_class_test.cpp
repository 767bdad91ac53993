// Event classes from their field tables: a class with two strings (location words, the
// printed line, the counter record's rounded size), and the power classes fired with known
// values, one row each.
#include "base/device.h"
#include "base/trace_perf_buffer.h"
#include "trace/events/event_class.h"
#include "trace/events/power_events.h"
#include "trace/events/tests/event_fixture.h"

#include <algorithm>
#include <functional>

namespace kern {
namespace event_testing {
namespace {

struct two_strings_layout {
    static constexpr event_field fields[] = {
        {nullptr, "first", 12, 4, 0, true}, {"int", "n", 16, 4, 1}, {nullptr, "second", 20, 4, 0, true}};
    static constexpr u32 fixed_size = 24;
};
using two_strings_class = event_class<two_strings_layout, const char*, int, const char*>;
trace_event_family two_strings_family = two_strings_class::family("test");
tracepoint_record tracepoint_pair{"pair", 0, nullptr, nullptr, nullptr};

class event_class_test : public event_test {
protected:
    trace_event_desc desc{};
    void SetUp() override {
        event_test::SetUp();
        points_set({&tracepoint_pair});
        desc = {};
        desc.family = &two_strings_family;
        desc.name = "pair";
        list_init(&two_strings_family.fields);
        ASSERT_EQ(two_strings_family.raw_init(&desc), 0);
        ASSERT_EQ(two_strings_family.fields_declare(&desc), 0);
    }
    void TearDown() override {
        if (desc.flags & trace_event_flag_enabled) trace_event_enable_set(&desc, 0);
        trace_event_type_unregister(&desc.output);
        event_fields_free(&two_strings_family.fields);
        event_test::TearDown();
    }
};

TEST_F(event_class_test, two_strings_follow_the_fixed_part_in_order) {
    ASSERT_EQ(trace_event_enable_set(&desc, 1), 0);
    tracepoint_fire(tracepoint_pair, static_cast<const char*>("ab"), -7, static_cast<const char*>("wxyz"));
    auto r = records();
    ASSERT_EQ(r.size(), 1u);
    // 24 fixed bytes, "ab\0" at 24, "wxyz\0" at 27.
    ASSERT_EQ(r[0].size(), 32u);   // 32 bytes stored: 24 + 3 + 5
    EXPECT_EQ(at<u16>(r[0], 0), desc.output.type);
    EXPECT_EQ(at<s32>(r[0], 4), 42);
    EXPECT_EQ(at<u32>(r[0], 12), 24u | (3u << 16));
    EXPECT_EQ(at<s32>(r[0], 16), -7);
    EXPECT_EQ(at<u32>(r[0], 20), 27u | (5u << 16));
    EXPECT_EQ(std::string(r[0].data() + 24, 3), std::string("ab\0", 3));
    EXPECT_EQ(std::string(r[0].data() + 27, 5), std::string("wxyz\0", 5));
    // Disabled: the trace point has no probe and nothing is recorded.
    ASSERT_EQ(trace_event_enable_set(&desc, 0), 0);
    EXPECT_EQ(tracepoint_pair.enabled, 0);
}

TEST_F(event_class_test, the_printed_line_shows_the_fields_in_order) {
    ASSERT_EQ(trace_event_enable_set(&desc, 1), 0);
    tracepoint_fire(tracepoint_pair, static_cast<const char*>("ab"), -7, static_cast<const char*>("wxyz"));
    std::string text = listing();
    EXPECT_NE(text.find("pair: first=ab n=-7 second=wxyz\n"), std::string::npos) << text;
}

TEST_F(event_class_test, fields_are_declared_in_order_with_the_string_type) {
    list_node* l = &two_strings_family.fields;
    std::vector<std::string> seen;
    for (list_node* n = l->prev; n != l; n = n->prev) {
        auto* f = container_of(n, trace_field_record, link);
        seen.push_back(std::string(f->type) + " " + f->name + " " + std::to_string(f->offset) + " " +
                       std::to_string(f->size) + " " + std::to_string(f->is_signed) + " " +
                       std::to_string(f->filter_kind));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"__data_loc char[] first 12 4 0 2", "int n 16 4 1 0",
                                              "__data_loc char[] second 20 4 0 2"}));
}

TEST_F(event_class_test, the_counter_record_is_rounded_and_a_busy_level_refuses) {
    std::vector<u8> buffers(trace_cpus * trace_perf_buffer_size, 0xee);
    counter_trace_buffers[0] = buffers.data();
    two_strings_class::counter(&desc, "ab", 5, "wxyz");
    // 32 bytes + the 4-byte size word rounded to 40: a 36-byte record, its tail zeroed.
    const u8* rec = buffers.data();
    u32 loc;
    std::memcpy(&loc, rec + 20, 4);
    EXPECT_EQ(loc, 27u | (5u << 16));
    EXPECT_EQ(rec[32], 0);
    EXPECT_EQ(rec[35], 0);
    EXPECT_EQ(rec[36], 0xee);
    u16 type;
    std::memcpy(&type, rec, 2);
    EXPECT_EQ(type, desc.output.type);
    // The least deliverer handed the level back: a second record is built.
    int rctx = -1;
    void* again = trace_perf_buffer_prepare(36, 1, nullptr, &rctx);
    EXPECT_EQ(again, buffers.data());
    // While held, the same level is refused.
    int other;
    EXPECT_EQ(trace_perf_buffer_prepare(36, 1, nullptr, &other), nullptr);
    trace_perf_recursion_put(rctx);
    counter_trace_buffers[0] = nullptr;
}

// One row per power class: fire its event with known values, then size, bytes and text.
struct power_row {
    const char* event;
    std::function<void()> fire;
    u32 size;
    std::vector<std::pair<u32, u64>> words;   // offset, expected 64-bit value (read at 8 bytes or 4)
    std::vector<u32> narrow;                  // offsets of the words above that are 4 bytes wide
    const char* text;
};


class power_events_test : public event_test {
protected:
    void SetUp() override {
        event_test::SetUp();
        points_set({&tracepoint_idle_start_event, &tracepoint_idle_state_event, &tracepoint_idle_end_event,
                    &tracepoint_suspend_state_event, &tracepoint_wake_port_event, &tracepoint_clock_name_event,
                    &tracepoint_wakeup_source_event, &tracepoint_clock_state_event, &tracepoint_runtime_call_event,
                    &tracepoint_runtime_counts_event});
    }
};

TEST_F(power_events_test, every_class_records_and_prints_its_fields) {
    static device_record dev{};
    dev.name = "port0";
    std::vector<power_row> rows = {
        {"idle_start_event", [] { tracepoint_fire(tracepoint_idle_start_event, 1u, 1u, 0u); }, 36,
         {{12, 1}, {20, 1}, {28, 0}}, {}, "idle_start_event: type=1 state=1 cpu_id=0"},
        {"idle_state_event", [] { tracepoint_fire(tracepoint_idle_state_event, idle_state_leaving, 0u); }, 20,
         {{12, 0xffffffffu}, {16, 0}}, {12, 16}, "idle_state_event: state=4294967295 cpu_id=0"},
        {"idle_end_event", [] { tracepoint_fire(tracepoint_idle_end_event, 0u); }, 20, {{12, 0}}, {},
         "idle_end_event: cpu_id=0"},
        {"suspend_state_event", [] { tracepoint_fire(tracepoint_suspend_state_event, 3u); }, 16, {{12, 3}}, {12},
         "suspend_state_event: state=3"},
        {"wake_port_event",
         [] { tracepoint_fire(tracepoint_wake_port_event, static_cast<const device_record*>(&dev), 9u); },
         24 + 6 + 1, {{12, 24 | (6u << 16)}, {16, 30 | (1u << 16)}, {20, 9}}, {12, 16, 20},
         "wake_port_event: device=port0 driver= value=9"},
        {"clock_name_event",
         [] { tracepoint_fire(tracepoint_clock_name_event, static_cast<const char*>("a"), static_cast<const char*>("bc")); },
         20 + 2 + 3, {{12, 20 | (2u << 16)}, {16, 22 | (3u << 16)}}, {12, 16}, "clock_name_event: name=a parent=bc"},
        {"wakeup_source_event",
         [] { tracepoint_fire(tracepoint_wakeup_source_event, static_cast<const char*>("k"), 1u); }, 24 + 2,
         {{12, 24 | (2u << 16)}, {16, 1}}, {12}, "wakeup_source_event: name=k state=1"},
        {"clock_state_event",
         [] { tracepoint_fire(tracepoint_clock_state_event, static_cast<const char*>("c"), 2u, 3u); }, 32 + 2,
         {{16, 2}, {24, 3}}, {}, "clock_state_event: name=c state=2 cpu_id=3"},
        {"runtime_call_event",
         [] { tracepoint_fire(tracepoint_runtime_call_event, static_cast<const char*>("d"), uptr(0xc1000000u), -5); },
         24 + 2, {{16, 0xc1000000u}, {20, 0xfffffffbu}}, {16, 20},
         "runtime_call_event: name=d address=0xc1000000 result=-5"},
        {"runtime_counts_event",
         [] { tracepoint_fire(tracepoint_runtime_counts_event, static_cast<const char*>("e"), 1, 2, 3, 4, 5, 6, -1); },
         44 + 2, {{16, 1}, {40, 0xffffffffu}}, {16, 40},
         "runtime_counts_event: name=e usage=1 children=2 disable_depth=3 runtime_error=4 request=5 status=6 "
         "idle_notify=-1"},
    };
    for (trace_event_desc* d : {&trace_event_idle_start_event, &trace_event_idle_state_event,
                                &trace_event_idle_end_event, &trace_event_suspend_state_event,
                                &trace_event_wake_port_event, &trace_event_clock_name_event,
                                &trace_event_wakeup_source_event, &trace_event_clock_state_event,
                                &trace_event_runtime_call_event, &trace_event_runtime_counts_event})
        install_listed(d);
    for (const power_row& row : rows) {
        SCOPED_TRACE(row.event);
        ASSERT_EQ(events_set_clear_by_name(nullptr, nullptr, row.event, 1), 0);
        row.fire();
        ASSERT_EQ(events_set_clear_by_name(nullptr, nullptr, row.event, 0), 0);
        auto r = records();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].size(), (row.size + 3) & ~3u);
        for (auto [offset, value] : row.words) {
            bool narrow = std::find(row.narrow.begin(), row.narrow.end(), offset) != row.narrow.end();
            EXPECT_EQ(narrow ? u64(at<u32>(r[0], offset)) : at<u64>(r[0], offset), value) << offset;
        }
    }
    for (const power_row& row : rows) {
        ASSERT_EQ(events_set_clear_by_name(nullptr, nullptr, row.event, 1), 0);
        row.fire();
    }
    std::string text = listing();
    size_t from = 0;
    for (const power_row& row : rows) {
        size_t at_ = text.find(std::string(row.text) + "\n", from);
        EXPECT_NE(at_, std::string::npos) << row.text << "\n" << text;
        if (at_ != std::string::npos) from = at_;
    }
}

}  // namespace
}  // namespace event_testing
}  // namespace kern
