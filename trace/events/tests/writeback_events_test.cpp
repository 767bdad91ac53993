// The write-back event classes as a table: fired with known values, their sizes, the words at
// their offsets (the device's name cut to 32 bytes and zero-filled), and the printed lines.
#include <functional>

#include "memory/cache/dirty_limits.h"
#include "memory/cache/page_cache.h"
#include "trace/events/tests/event_fixture.h"
#include "vfs/objects/inode.h"
#include "vfs/writeback/backing_device.h"
#include "vfs/writeback/writeback.h"
#include "vfs/writeback/writeback_events.h"
#include "irq_time/time/tick.h"
#include "vfs/objects/superblock.h"

namespace kern {

extern trace_event_desc trace_event_writeback_pass_done, trace_event_writeback_flusher_start,
    trace_event_writeback_inode_written, trace_event_writeback_inodes_selected, trace_event_writeback_wake_forker,
    trace_event_writeback_zone_congestion_wait, trace_event_writeback_thresholds_computed,
    trace_event_writeback_work_queued, trace_event_writeback_pass_wait, trace_event_writeback_page_written,
    trace_event_writeback_rate_limit_updated, trace_event_writeback_throttle_pass;

namespace event_testing {
namespace {

class writeback_events_test : public event_test {
protected:
    void SetUp() override {
        event_test::SetUp();
        points_set({&tracepoint_writeback_pass_done, &tracepoint_writeback_flusher_start,
                    &tracepoint_writeback_inode_written, &tracepoint_writeback_inodes_selected,
                    &tracepoint_writeback_wake_forker, &tracepoint_writeback_zone_congestion_wait,
                    &tracepoint_writeback_thresholds_computed, &tracepoint_writeback_work_queued,
                    &tracepoint_writeback_pass_wait, &tracepoint_writeback_page_written,
                    &tracepoint_writeback_rate_limit_updated, &tracepoint_writeback_throttle_pass});
        for (trace_event_desc* d : {&trace_event_writeback_pass_done, &trace_event_writeback_flusher_start,
                                    &trace_event_writeback_inode_written, &trace_event_writeback_inodes_selected,
                                    &trace_event_writeback_wake_forker, &trace_event_writeback_zone_congestion_wait,
                                    &trace_event_writeback_thresholds_computed, &trace_event_writeback_work_queued,
                                    &trace_event_writeback_pass_wait, &trace_event_writeback_page_written,
                                    &trace_event_writeback_rate_limit_updated, &trace_event_writeback_throttle_pass})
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
    // The inode's age prints against the tick count: 800 ticks, 3 s after the dirtying.
    u64 saved_ticks = tick_count;
    tick_count = 800;
    static superblock_record sb{};
    sb.device_number = (8u << 20) | 17;
    writeback_work work{};
    work.pages = 1024;
    work.sb = &sb;
    work.mode = writeout_all;
    work.flags = work_periodic | work_cyclic;
    work.reason = wb_reason_periodic;
    const writeback_work* w = &work;
    writeout_request request{};
    request.sync_mode = writeout_none;
    request.pages_to_write = 7;
    request.pages_skipped = 1;
    request.range_start = 4096;
    request.range_end = -1;
    request.flags = writeout_flag_background | writeout_flag_cyclic;
    const writeout_request* q = &request;
    bd.write_bandwidth = 100;
    bd.average_write_bandwidth = 90;
    bd.dirty_rate_limit = 50;
    bd.balanced_dirty_rate_limit = 40;
    dirty_throttle_trace pass = {1000, 800, 900, 400, 450, 25, 32, 8, 7, -3, 4, -2};
    const dirty_throttle_trace* tp = &pass;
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
         "writeback_inode_written: name=a-device-name-longer-than-thirt inode=1234 state=dirty_sync|dirty_datasync "
         "dirtied=500 age=3 cursor=9 budget=16 written=6"},
        {"writeback_inodes_selected",
         [&] { tracepoint_fire(tracepoint_writeback_inodes_selected, d, 0u, s32(-1), s32(4), s32(2)); }, 60,
         {{44, 0}, {48, 0xffffffffu}, {52, 4}, {56, 2}},
         "writeback_inodes_selected: name=a-device-name-longer-than-thirt oldest=0 age=-1 moved=4 reason=sync"},
        // A reason without a name prints as a number.
        {"writeback_pass_wait",
         [&] {
             work.reason = 5;
             tracepoint_fire(tracepoint_writeback_pass_wait, d, w);
             work.reason = wb_reason_periodic;
         },
         72, {{44, 1024}, {68, 5}},
         "writeback_pass_wait: name=a-device-name-longer-than-thirt sb_dev=8:17 pages=1024 sync_mode=1 "
         "for_kupdate=1 range_cyclic=1 for_background=0 reason=0x5"},
        {"writeback_work_queued", [&] { tracepoint_fire(tracepoint_writeback_work_queued, d, w); }, 72,
         {{44, 1024}, {48, (8u << 20) | 17}, {52, 1}, {56, 1}, {60, 1}, {64, 0}, {68, 3}},
         "writeback_work_queued: name=a-device-name-longer-than-thirt sb_dev=8:17 pages=1024 sync_mode=1 "
         "for_kupdate=1 range_cyclic=1 for_background=0 reason=periodic"},
        // Pages a second as KB/s.
        {"writeback_rate_limit_updated",
         [&] { tracepoint_fire(tracepoint_writeback_rate_limit_updated, d, 30u, 20u); }, 68,
         {{44, 400}, {48, 360}, {52, 120}, {56, 200}, {60, 80}, {64, 160}},
         "writeback_rate_limit_updated: name=a-device-name-longer-than-thirt write_bw=400 avg_write_bw=360 "
         "dirty_rate=120 dirty_ratelimit=200 task_ratelimit=80 balanced_dirty_ratelimit=160"},
        // Ticks as ms.
        {"writeback_throttle_pass", [&] { tracepoint_fire(tracepoint_writeback_throttle_pass, d, tp); }, 96,
         {{44, 1000}, {48, 800}, {52, 900}, {56, 400}, {60, 450}, {64, 200}, {68, 100}, {72, 32}, {76, 8}, {80, 70},
          {84, u32(-30)}, {88, 40}, {92, u32(-20)}},
         "writeback_throttle_pass: name=a-device-name-longer-than-thirt limit=1000 setpoint=800 dirty=900 "
         "bdi_setpoint=400 bdi_dirty=450 dirty_ratelimit=200 task_ratelimit=100 dirtied=32 dirtied_pause=8 "
         "paused=70 pause=-30 period=40 think=-20"},
        {"writeback_page_written", [&] { tracepoint_fire(tracepoint_writeback_page_written, d, q); }, 80,
         {{44, 7}, {48, 1}, {52, 0}, {56, 0}, {60, 1}, {64, 0}, {68, 1}, {72, 4096}, {76, 0xffffffffu}},
         "writeback_page_written: name=a-device-name-longer-than-thirt nr_to_write=7 pages_skipped=1 sync_mode=0 "
         "for_kupdate=0 for_background=1 for_reclaim=0 range_cyclic=1 range_start=4096 range_end=-1"},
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
    tick_count = saved_ticks;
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
