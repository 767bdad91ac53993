// The write-back event classes as a table: fired with known values, their sizes, the words at
// their offsets (the device's name cut to 32 bytes and zero-filled), and the printed lines.
#include <functional>

#include "memory/cache/dirty_limits.h"
#include "memory/cache/page_cache.h"
#include "trace/events/tests/event_fixture.h"
#include "vfs/objects/inode.h"
#include "vfs/writeback/backing_device.h"
#include "vfs/writeback/writeback_events.h"

namespace kern {

extern trace_event_desc trace_event_writeback_pass_done, trace_event_writeback_flusher_start,
    trace_event_writeback_inode_written, trace_event_writeback_inodes_selected, trace_event_writeback_wake_forker,
    trace_event_writeback_zone_congestion_wait, trace_event_writeback_thresholds_computed;

namespace event_testing {
namespace {

class writeback_events_test : public event_test {
protected:
    void SetUp() override {
        event_test::SetUp();
        points_set({&tracepoint_writeback_pass_done, &tracepoint_writeback_flusher_start,
                    &tracepoint_writeback_inode_written, &tracepoint_writeback_inodes_selected,
                    &tracepoint_writeback_wake_forker, &tracepoint_writeback_zone_congestion_wait,
                    &tracepoint_writeback_thresholds_computed});
        for (trace_event_desc* d : {&trace_event_writeback_pass_done, &trace_event_writeback_flusher_start,
                                    &trace_event_writeback_inode_written, &trace_event_writeback_inodes_selected,
                                    &trace_event_writeback_wake_forker, &trace_event_writeback_zone_congestion_wait,
                                    &trace_event_writeback_thresholds_computed})
            install_listed(d);
    }
};

TEST_F(writeback_events_test, every_class_records_and_prints_its_fields) {
    static backing_device_record bd{};
    static file_mapping_record mapping{};
    static inode_record inode{};
    bd.name = "a-device-name-longer-than-thirty-two-bytes";
    mapping.writeback_cursor = 9;
    inode.number = 1234;
    inode.state = 0x3;
    inode.dirtied_time = 500;
    inode.mapping = &mapping;
    const backing_device_record* d = &bd;
    const inode_record* i = &inode;
    struct row {
        const char* event;
        std::function<void()> fire;
        u32 size;
        std::vector<std::pair<u32, u32>> words;
        std::string text;
    } rows[] = {
        {"writeback_pass_done", [] { tracepoint_fire(tracepoint_writeback_pass_done, s32(-2)); }, 16,
         {{12, 0xfffffffeu}}, "writeback_pass_done: pages=-2"},
        {"writeback_flusher_start", [&] { tracepoint_fire(tracepoint_writeback_flusher_start, d); }, 44, {},
         "writeback_flusher_start: name=a-device-name-longer-than-thirt"},
        {"writeback_inode_written",
         [&] { tracepoint_fire(tracepoint_writeback_inode_written, d, i, s32(16), s32(10)); }, 68,
         {{44, 1234}, {48, 3}, {52, 500}, {56, 9}, {60, 16}, {64, 6}},
         "writeback_inode_written: name=a-device-name-longer-than-thirt inode=1234 state=0x3 dirtied=500 cursor=9 "
         "budget=16 written=6"},
        {"writeback_inodes_selected",
         [&] { tracepoint_fire(tracepoint_writeback_inodes_selected, d, 0u, s32(-1), s32(4), s32(2)); }, 60,
         {{44, 0}, {48, 0xffffffffu}, {52, 4}, {56, 2}},
         "writeback_inodes_selected: name=a-device-name-longer-than-thirt oldest=0 age=-1 moved=4 reason=2"},
        {"writeback_wake_forker", [&] { tracepoint_fire(tracepoint_writeback_wake_forker, d); }, 44, {},
         "writeback_wake_forker: name=a-device-name-longer-than-thirt"},
        {"writeback_zone_congestion_wait",
         [] { tracepoint_fire(tracepoint_writeback_zone_congestion_wait, 100000u, 30000u); }, 20,
         {{12, 100000}, {16, 30000}}, "writeback_zone_congestion_wait: usec_timeout=100000 usec_delayed=30000"},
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
        if (r.size >= 44) {
            EXPECT_EQ(std::string(recs[0].data() + 12, 32), std::string("a-device-name-longer-than-thirt\0", 32));
        }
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
    events_set_clear_by_name(nullptr, "writeback", nullptr, 0);
}

// The global dirty state: the thresholds as given, the smoothed limit, the counters around them
// in the line's order; fired where the thresholds are computed, with the values the caller gets.
TEST_F(writeback_events_test, the_global_dirty_state_records_the_thresholds_as_computed) {
    u32 saved_limit = dirty_limit_smoothed_pages;
    dirty_limit_smoothed_pages = 321;
    ASSERT_EQ(events_set_clear_by_name(nullptr, nullptr, "writeback_thresholds_computed", 1), 0);
    tracepoint_fire(tracepoint_writeback_thresholds_computed, 7u, 14u);
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].size(), 44u);
    EXPECT_EQ(at<u32>(recs[0], 24), 7u);
    EXPECT_EQ(at<u32>(recs[0], 28), 14u);
    EXPECT_EQ(at<u32>(recs[0], 32), 321u);
    tracepoint_fire(tracepoint_writeback_thresholds_computed, 7u, 14u);
    std::string text = listing();
    EXPECT_NE(text.find(" unstable="), std::string::npos) << text;
    EXPECT_NE(text.find(" background_thresh=7 dirty_thresh=14 dirty_limit=321 dirtied="), std::string::npos) << text;
    EXPECT_LT(text.find("writeback_thresholds_computed: dirty="), text.find(" writeback=")) << text;
    dirty_limit_smoothed_pages = saved_limit;

    u32 background = 0, hard = 0;
    dirty_thresholds_global(&background, &hard);
    events_set_clear_by_name(nullptr, nullptr, "writeback_thresholds_computed", 0);
    recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(at<u32>(recs[0], 24), background);
    EXPECT_EQ(at<u32>(recs[0], 28), hard);
}

}  // namespace
}  // namespace event_testing
}  // namespace kern
