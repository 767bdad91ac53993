// ext3's classes of mapping, truncation, direct transfers, the allocator and its windows, the
// bitmaps, the inode table and journal dirtying: fired with a fake inode on a known device,
// their sizes, the words at their offsets and the printed lines; and a routine ext3 shares with
// ext2 fires ext3's event on an ext3 volume only.
#include <functional>

#include "extfs/ext2/e2_balloc.h"
#include "extfs/ext3/e3_trace.h"
#include "trace/events/tests/event_fixture.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"

namespace kern {

// Checks the bytes and the printed line of ext3's trace events. The fixture puts ext3's trace
// points in the registry and lists their descriptors, so events can be switched on by name. In the
// table test, each row's callable fires one trace point, and check_event_rows compares the raw
// record first and the formatted listing afterwards. The second test fires nothing itself: it
// inserts windows through the ext2 routine and looks at which insert left a record.
extern trace_event_desc trace_event_e3_ev_inode_load, trace_event_e3_ev_map_end, trace_event_e3_ev_map_begin,
    trace_event_e3_ev_truncate_begin, trace_event_e3_ev_truncate_end, trace_event_e3_ev_direct_io_end,
    trace_event_e3_ev_direct_io_begin, trace_event_e3_ev_block_bitmap_read, trace_event_e3_ev_buffer_forget,
    trace_event_e3_ev_reserved, trace_event_e3_ev_reservation_new, trace_event_e3_ev_reservation_discard,
    trace_event_e3_ev_window_add, trace_event_e3_ev_blocks_free, trace_event_e3_ev_blocks_allocated,
    trace_event_e3_ev_blocks_request, trace_event_e3_ev_blocks_discard, trace_event_e3_ev_inode_mark_dirty;

namespace event_testing {
namespace {

// Uses the trace points and descriptors that the ext3 code defines, not copies. That is why a fire
// from inside e2_window_insert reaches the events enabled here.
class ext3_events_test : public event_test {
protected:
    void SetUp() override {
        // The base set-up starts the trace core and its rings, which must exist before the events
        // are listed.
        event_test::SetUp();
        // Enabling an event looks for its trace point by name, so each event listed below needs
        // its trace point in this table.
        points_set({&tracepoint_e3_ev_inode_load, &tracepoint_e3_ev_map_end, &tracepoint_e3_ev_map_begin,
                    &tracepoint_e3_ev_truncate_begin, &tracepoint_e3_ev_truncate_end,
                    &tracepoint_e3_ev_direct_io_end, &tracepoint_e3_ev_direct_io_begin,
                    &tracepoint_e3_ev_block_bitmap_read, &tracepoint_e3_ev_buffer_forget,
                    &tracepoint_e3_ev_reserved, &tracepoint_e3_ev_reservation_new,
                    &tracepoint_e3_ev_reservation_discard, &tracepoint_e3_ev_window_add,
                    &tracepoint_e3_ev_blocks_free, &tracepoint_e3_ev_blocks_allocated,
                    &tracepoint_e3_ev_blocks_request, &tracepoint_e3_ev_blocks_discard,
                    &tracepoint_e3_ev_inode_mark_dirty});
        // events_set_clear_by_name can only find events that are on the list, and install_listed
        // also declares the fields of each event's class.
        for (trace_event_desc* d :
             {&trace_event_e3_ev_inode_load, &trace_event_e3_ev_map_end, &trace_event_e3_ev_map_begin,
              &trace_event_e3_ev_truncate_begin, &trace_event_e3_ev_truncate_end, &trace_event_e3_ev_direct_io_end,
              &trace_event_e3_ev_direct_io_begin, &trace_event_e3_ev_block_bitmap_read,
              &trace_event_e3_ev_buffer_forget, &trace_event_e3_ev_reserved, &trace_event_e3_ev_reservation_new,
              &trace_event_e3_ev_reservation_discard, &trace_event_e3_ev_window_add, &trace_event_e3_ev_blocks_free,
              &trace_event_e3_ev_blocks_allocated, &trace_event_e3_ev_blocks_request,
              &trace_event_e3_ev_blocks_discard, &trace_event_e3_ev_inode_mark_dirty})
            install_listed(d);
    }
};

// The device 8 x 2^20 + 3 shows as 8,3; a 64-bit block count and a negative offset keep their
// high words; signed results print signed.
TEST_F(ext3_events_test, every_class_records_and_prints_its_fields) {
    static superblock_record sb{};
    static inode_record file{};
    // The major number sits above the low 20 bits and the minor in them: 8 x 1048576 + 3 =
    // 8388611. The records hold this raw word, while the printed lines split it into 8,3.
    sb.device_number = (8u << 20) | 3;
    file.sb = &sb;
    file.number = 77;
    // Octal, a regular file with permissions 0644; the lines that show the mode print it in octal
    // too.
    file.mode = 0100644;
    // 8589934592 + 16 = 8589934608, which needs more than 32 bits. The truncate_begin row finds it
    // as two words, low 16 at offset 20 and high 2 at offset 24.
    file.blocks = (1ull << 33) | 16;
    // A trace point record carries no argument types, so these const pointers, the u suffixes and
    // the s32 and s64 casts decide what a probe receives.
    const inode_record* f = &file;
    const superblock_record* s = &sb;
    const u32 dev = sb.device_number;
    // Each row gives the name, the fire, the record's size, its words as offset and value, and the
    // line. The size includes the 12 bytes of common fields, so map_end with six words takes 12 +
    // 24 = 36. A 64-bit position appears as two words, low first: -(1 << 32) is 0 then 0xffffffff
    // and prints as -4294967296, while 3 << 32 is 0 then 3 and prints as 12884901888. A result of
    // -28 is compared as its unsigned bit pattern but printed signed.
    const event_row rows[] = {
        {"e3_ev_inode_load", [&] { tracepoint_fire(tracepoint_e3_ev_inode_load, s, 4097u); }, 20,
         {{12, 4097}, {16, dev}}, "e3_ev_inode_load: dev 8,3 ino 4097"},
        {"e3_ev_map_end", [&] { tracepoint_fire(tracepoint_e3_ev_map_end, f, 5u, 9000u, 3u, s32(3)); }, 36,
         {{12, 77}, {16, dev}, {20, 5}, {24, 9000}, {28, 3}, {32, 3}},
         "e3_ev_map_end: dev 8,3 ino 77 lblk 5 pblk 9000 len 3 ret 3"},
        {"e3_ev_map_begin", [&] { tracepoint_fire(tracepoint_e3_ev_map_begin, f, 5u, 16u, s32(1)); }, 32,
         {{12, 77}, {16, dev}, {20, 5}, {24, 16}, {28, 1}}, "e3_ev_map_begin: dev 8,3 ino 77 lblk 5 len 16 create 1"},
        {"e3_ev_truncate_begin", [&] { tracepoint_fire(tracepoint_e3_ev_truncate_begin, f); }, 28,
         {{12, 77}, {16, dev}, {20, 16}, {24, 2}}, "e3_ev_truncate_begin: dev 8,3 ino 77 blocks 8589934608"},
        {"e3_ev_direct_io_end",
         [&] { tracepoint_fire(tracepoint_e3_ev_direct_io_end, f, -(s64(1) << 32), 4096u, s32(1), s32(-28)); }, 40,
         {{12, 77}, {16, dev}, {20, 0}, {24, 0xffffffffu}, {28, 4096}, {32, 1}, {36, u32(-28)}},
         "e3_ev_direct_io_end: dev 8,3 ino 77 pos -4294967296 len 4096 rw 1 ret -28"},
        {"e3_ev_direct_io_begin",
         [&] { tracepoint_fire(tracepoint_e3_ev_direct_io_begin, f, s64(3) << 32, 512u, s32(0)); }, 36,
         {{12, 77}, {16, dev}, {20, 0}, {24, 3}, {28, 512}, {32, 0}},
         "e3_ev_direct_io_begin: dev 8,3 ino 77 pos 12884901888 len 512 rw 0"},
        {"e3_ev_block_bitmap_read", [&] { tracepoint_fire(tracepoint_e3_ev_block_bitmap_read, s, 4u); }, 20,
         {{12, dev}, {16, 4}}, "e3_ev_block_bitmap_read: dev 8,3 group 4"},
        {"e3_ev_buffer_forget", [&] { tracepoint_fire(tracepoint_e3_ev_buffer_forget, f, s32(1), 1234u); }, 32,
         {{12, dev}, {16, 77}, {20, 0100644}, {24, 1}, {28, 1234}},
         "e3_ev_buffer_forget: dev 8,3 ino 77 mode 0100644 is_metadata 1 block 1234"},
        {"e3_ev_reserved", [&] { tracepoint_fire(tracepoint_e3_ev_reserved, s, 130u, 120u, 135u); }, 28,
         {{12, 130}, {16, 120}, {20, 135}, {24, dev}}, "e3_ev_reserved: dev 8,3 block 130 start 120 end 135"},
        {"e3_ev_reservation_new", [&] { tracepoint_fire(tracepoint_e3_ev_reservation_new, s, 8193u); }, 20,
         {{12, dev}, {16, 8193}}, "e3_ev_reservation_new: dev 8,3 goal 8193"},
        {"e3_ev_reservation_discard",
         [&] { tracepoint_fire(tracepoint_e3_ev_reservation_discard, f, 300u, 331u); }, 28,
         {{12, 300}, {16, 331}, {20, 77}, {24, dev}}, "e3_ev_reservation_discard: dev 8,3 ino 77 start 300 end 331"},
        {"e3_ev_window_add", [&] { tracepoint_fire(tracepoint_e3_ev_window_add, s, 300u, 331u); }, 24,
         {{12, 300}, {16, 331}, {20, dev}}, "e3_ev_window_add: dev 8,3 start 300 end 331"},
        {"e3_ev_blocks_free", [&] { tracepoint_fire(tracepoint_e3_ev_blocks_free, f, 700u, 12u); }, 32,
         {{12, dev}, {16, 77}, {20, 0100644}, {24, 700}, {28, 12}},
         "e3_ev_blocks_free: dev 8,3 ino 77 mode 0100644 block 700 count 12"},
        // Recorded goal before count, printed count before goal.
        {"e3_ev_blocks_allocated",
         [&] { tracepoint_fire(tracepoint_e3_ev_blocks_allocated, f, 600u, 2u, 650u); }, 32,
         {{12, dev}, {16, 77}, {20, 600}, {24, 2}, {28, 650}},
         "e3_ev_blocks_allocated: dev 8,3 ino 77 count 2 goal 600 block 650"},
        {"e3_ev_blocks_request", [&] { tracepoint_fire(tracepoint_e3_ev_blocks_request, f, 2u, 600u); }, 28,
         {{12, dev}, {16, 77}, {20, 2}, {24, 600}}, "e3_ev_blocks_request: dev 8,3 ino 77 count 2 goal 600"},
        {"e3_ev_blocks_discard", [&] { tracepoint_fire(tracepoint_e3_ev_blocks_discard, s, 8200u, 64u); }, 24,
         {{12, dev}, {16, 8200}, {20, 64}}, "e3_ev_blocks_discard: dev 8,3 block 8200 count 64"},
        {"e3_ev_inode_mark_dirty",
         [&] { tracepoint_fire(tracepoint_e3_ev_inode_mark_dirty, f, 0xc0123456u); }, 24,
         {{12, dev}, {16, 77}, {20, 0xc0123456u}}, "e3_ev_inode_mark_dirty: dev 8,3 ino 77 caller 0xc0123456"},
    };
    // Row order counts, since each line is searched for from where the previous one was found. The
    // second pass leaves the events on, and the system name given here is what turns them off
    // again at the end.
    check_event_rows(rows, "ext3");
}

// ext2 and ext3 share the window tree: only the journalled volume's insert is ext3's event.
TEST_F(ext3_events_test, shared_window_insert_fires_for_ext3_volumes_only) {
    static superblock_record sb{};
    // Device 3,64, stored as 3 x 1048576 + 64 = 3145792, unlike the 8,3 of the table test.
    sb.device_number = (3u << 20) | 64;
    // An empty table is enough: here a volume counts as ext3's because its hooks pointer is not
    // null.
    static const e2_fs_hooks journalled{};
    ASSERT_EQ(events_set_clear_by_name(nullptr, nullptr, "e3_ev_window_add", 1), 0);
    // The cast gives both list elements one type; a bare nullptr beside a pointer would not let
    // the list's type be deduced. The ext2 case runs first, then the ext3 one.
    for (const e2_fs_hooks* hooks : {static_cast<const e2_fs_hooks*>(nullptr), &journalled}) {
        // A new volume for each pass starts with an empty tree, so the check after the insert
        // proves that this pass linked its window, whether or not an event fired.
        e2_fs_info fs{};
        fs.sb = &sb;
        fs.hooks = hooks;
        e2_window w{};
        // Marks the node as belonging to no tree before it is inserted.
        rbtree_clear_node(&w.link);
        // Different starts show which insert was recorded: 400 for the ext2 pass, 500 for the ext3
        // pass.
        w.start = hooks ? 500 : 400;
        w.end = w.start + 7;
        e2_window_insert(&fs, &w);
        EXPECT_FALSE(rbtree_empty(&fs.window_tree));
    }
    events_set_clear_by_name(nullptr, nullptr, "e3_ev_window_add", 0);
    auto recs = records();
    // Two inserts but one record: the ext2 pass must add nothing to the ring.
    ASSERT_EQ(recs.size(), 1u);
    // In this class the start lies at offset 12, the end at 16 and the device at 20, as in the
    // window_add row above; 500 identifies the ext3 pass.
    EXPECT_EQ(at<u32>(recs[0], 12), 500u);
    EXPECT_EQ(at<u32>(recs[0], 20), sb.device_number);
}

}  // namespace
}  // namespace event_testing
}  // namespace kern
