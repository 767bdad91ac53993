// The file systems' event classes (shared by ext3 and ext4) as a table: fired with a fake
// inode on a known device, their sizes, the words at their offsets and the printed lines.
#include <functional>

#include "ext4/inode/e4_trace.h"
#include "extfs/ext3/e3_trace.h"
#include "trace/events/tests/event_fixture.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"
#include "memory/cache/page_cache.h"
#include "memory/pages/page_record.h"

namespace kern {

// Fires the tracepoints of both file systems with hand-filled inode, page and open-file records
// and compares what lands in the trace with literal sizes, words and printed lines. The fixture
// sets up the ext4 points and descriptors for each test, and the two ext3 tests add their own on
// top. Two tests hand a table of rows to check_event_rows together with a system name; the middle
// one fires the same two events under ext3 and then ext4 and compares the raw records. An event
// has to be set up as a point and installed as a descriptor before a row can fire it.
extern trace_event_desc trace_event_e4_ev_inode_allocated, trace_event_e4_ev_inode_evict, trace_event_e4_ev_write_begin,
    trace_event_e4_ev_unlink_begin, trace_event_e4_ev_unlink_end, trace_event_e4_ev_fs_sync, trace_event_e4_ev_inode_free,
    trace_event_e4_ev_inode_request, trace_event_e4_ev_fsync_begin, trace_event_e4_ev_fsync_end,
    trace_event_e4_ev_ordered_write_end, trace_event_e4_ev_delalloc_write_end, trace_event_e4_ev_truncate_begin,
    trace_event_e4_ev_truncate_end, trace_event_e4_ev_page_write_out, trace_event_e4_ev_page_release,
    trace_event_e4_ev_ordered_truncate_begin,
    trace_event_e3_ev_fsync_begin, trace_event_e3_ev_inode_free, trace_event_e3_ev_page_read,
    trace_event_e3_ev_ordered_page_write, trace_event_e3_ev_page_invalidate, trace_event_e3_ev_writeback_write_end,
    trace_event_e3_ev_inode_drop;

namespace event_testing {
namespace {

// Holds the setup shared by the three tests. It covers the ext4 events alone, so a test that fires
// an ext3 event has to add that point and descriptor itself.
class ext_events_test : public event_test {
protected:
    // The base setup runs first, then the points, then the descriptors. The two lists name the
    // same 17 events, and the table test has one row for each, so a new ext4 event needs an entry
    // in both lists, an extern declaration above and a row.
    void SetUp() override {
        event_test::SetUp();
        points_set({&tracepoint_e4_ev_inode_allocated, &tracepoint_e4_ev_inode_evict, &tracepoint_e4_ev_write_begin,
                    &tracepoint_e4_ev_unlink_begin, &tracepoint_e4_ev_unlink_end, &tracepoint_e4_ev_fs_sync,
                    &tracepoint_e4_ev_inode_free, &tracepoint_e4_ev_inode_request, &tracepoint_e4_ev_fsync_begin,
                    &tracepoint_e4_ev_fsync_end, &tracepoint_e4_ev_ordered_write_end,
                    &tracepoint_e4_ev_delalloc_write_end, &tracepoint_e4_ev_truncate_begin,
                    &tracepoint_e4_ev_truncate_end, &tracepoint_e4_ev_page_write_out,
                    &tracepoint_e4_ev_page_release, &tracepoint_e4_ev_ordered_truncate_begin});
        for (trace_event_desc* d : {&trace_event_e4_ev_inode_allocated, &trace_event_e4_ev_inode_evict,
                                    &trace_event_e4_ev_write_begin, &trace_event_e4_ev_unlink_begin,
                                    &trace_event_e4_ev_unlink_end, &trace_event_e4_ev_fs_sync,
                                    &trace_event_e4_ev_inode_free, &trace_event_e4_ev_inode_request,
                                    &trace_event_e4_ev_fsync_begin, &trace_event_e4_ev_fsync_end,
                                    &trace_event_e4_ev_ordered_write_end, &trace_event_e4_ev_delalloc_write_end,
                                    &trace_event_e4_ev_truncate_begin, &trace_event_e4_ev_truncate_end,
                                    &trace_event_e4_ev_page_write_out, &trace_event_e4_ev_page_release,
                                    &trace_event_e4_ev_ordered_truncate_begin})
            install_listed(d);
    }
};

// The records are static, so they start zeroed and fields not assigned here stay zero. The inode
// numbers, 2 for the directory and 12 for the file, differ so that a row shows which of the two an
// event stored in which word.
TEST_F(ext_events_test, every_class_records_and_prints_its_fields) {
    static superblock_record sb{};
    static inode_record dir{}, file{};
    // The major number sits above bit 20 and the minor below it: (3 << 20) | 64 is 3145792 as a
    // raw word in the record, and the printed line splits it back into "3,64".
    sb.device_number = (3u << 20) | 64;
    dir.sb = file.sb = &sb;
    dir.number = 2;
    file.number = 12;
    // Octal: 0100000 marks a regular file and 0644 gives the permissions. The printed lines show
    // the mode in octal too, with its leading zero.
    file.mode = 0100644;
    file.size = 16384;
    file.link_count = 1;
    const inode_record* d = &dir;
    const inode_record* f = &file;
    const u32 dev = sb.device_number;
    file.owner = 1000;
    file.group = 100;
    // Chosen to need more than 32 bits. The value 8589934592 is stored as a low word of 0 and a
    // high word of 2, so an event that kept just the low half would fail its row.
    file.blocks = 1ull << 33;
    // An open file whose name sits in the directory.
    static direntry parent_entry{}, entry{};
    // The fsync event gets its parent number by way of the open file's path entry, that entry's
    // parent and the parent's inode, which yields 2 here. Each link has to be filled in before the
    // row fires.
    parent_entry.inode = &dir;
    entry.parent = &parent_entry;
    entry.inode = &file;
    static open_file opened{};
    opened.inode = &file;
    opened.path.entry = &entry;
    const open_file* of = &opened;
    // A row gives the event name, the call that fires it, the record size in bytes, pairs of
    // offset and expected 32-bit word, and the printed line. Event fields start at offset 12. A
    // 64-bit field takes two words, low half first, and needs no 8-byte alignment: position 1 <<
    // 32 at offset 20 reads as 0 at 20 and 1 at 24. Field order differs between events and from
    // the printed order; e4_ev_fsync_end stores the result first and the device last. Negative
    // values appear as two's complement, so -2 is 0xfffffffe.
    const event_row rows[] = {
        {"e4_ev_inode_allocated", [&] { tracepoint_fire(tracepoint_e4_ev_inode_allocated, f, d); }, 28,
         {{12, dev}, {16, 12}, {20, 2}, {24, 0100644}}, "e4_ev_inode_allocated: dev 3,64 ino 12 dir 2 mode 0100644"},
        {"e4_ev_inode_free", [&] { tracepoint_fire(tracepoint_e4_ev_inode_free, f); }, 40,
         {{12, dev}, {16, 12}, {20, 0100644}, {24, 1000}, {28, 100}, {32, 0}, {36, 2}},
         "e4_ev_inode_free: dev 3,64 ino 12 mode 0100644 uid 1000 gid 100 blocks 8589934592"},
        {"e4_ev_inode_request", [&] { tracepoint_fire(tracepoint_e4_ev_inode_request, d, u16(040755)); }, 24,
         {{12, dev}, {16, 2}, {20, 040755}}, "e4_ev_inode_request: dev 3,64 dir 2 mode 040755"},
        {"e4_ev_fsync_begin", [&] { tracepoint_fire(tracepoint_e4_ev_fsync_begin, of, s32(1)); }, 28,
         {{12, dev}, {16, 12}, {20, 2}, {24, 1}}, "e4_ev_fsync_begin: dev 3,64 ino 12 parent 2 datasync 1"},
        {"e4_ev_fsync_end", [&] { tracepoint_fire(tracepoint_e4_ev_fsync_end, f, s32(-5)); }, 24,
         {{12, u32(-5)}, {16, 12}, {20, dev}}, "e4_ev_fsync_end: dev 3,64 ino 12 ret -5"},
        {"e4_ev_inode_evict", [&] { tracepoint_fire(tracepoint_e4_ev_inode_evict, f); }, 24,
         {{12, dev}, {16, 12}, {20, 1}}, "e4_ev_inode_evict: dev 3,64 ino 12 links 1"},
        {"e4_ev_write_begin", [&] { tracepoint_fire(tracepoint_e4_ev_write_begin, f, s64(1) << 32, 4096u, 2u); }, 36,
         {{12, dev}, {16, 12}, {20, 0}, {24, 1}, {28, 4096}, {32, 2}},
         "e4_ev_write_begin: dev 3,64 ino 12 pos 4294967296 len 4096 flags 2"},
        {"e4_ev_unlink_begin", [&] { tracepoint_fire(tracepoint_e4_ev_unlink_begin, d, f); }, 32,
         {{12, 2}, {16, 12}, {20, 16384}, {24, 0}, {28, dev}}, "e4_ev_unlink_begin: dev 3,64 ino 12 size 16384 parent 2"},
        {"e4_ev_unlink_end", [&] { tracepoint_fire(tracepoint_e4_ev_unlink_end, f, s32(-2)); }, 24,
         {{12, 12}, {16, dev}, {20, 0xfffffffeu}}, "e4_ev_unlink_end: dev 3,64 ino 12 ret -2"},
        {"e4_ev_fs_sync", [&] { tracepoint_fire(tracepoint_e4_ev_fs_sync, static_cast<const superblock_record*>(&sb), s32(1)); },
         20, {{12, dev}, {16, 1}}, "e4_ev_fs_sync: dev 3,64 wait 1"},
        // ext4's own classes; two events of one class write the same layout under their own names.
        {"e4_ev_ordered_write_end",
         [&] { tracepoint_fire(tracepoint_e4_ev_ordered_write_end, f, s64(1) << 32, 4096u, 100u); }, 36,
         {{12, dev}, {16, 12}, {20, 0}, {24, 1}, {28, 4096}, {32, 100}},
         "e4_ev_ordered_write_end: dev 3,64 ino 12 pos 4294967296 len 4096 copied 100"},
        {"e4_ev_delalloc_write_end", [&] { tracepoint_fire(tracepoint_e4_ev_delalloc_write_end, f, s64(8), 16u, 0u); },
         36, {{12, dev}, {16, 12}, {20, 8}, {24, 0}, {28, 16}, {32, 0}},
         "e4_ev_delalloc_write_end: dev 3,64 ino 12 pos 8 len 16 copied 0"},
        {"e4_ev_truncate_begin", [&] { tracepoint_fire(tracepoint_e4_ev_truncate_begin, f); }, 28,
         {{12, 12}, {16, dev}, {20, 0}, {24, 2}}, "e4_ev_truncate_begin: dev 3,64 ino 12 blocks 8589934592"},
        {"e4_ev_truncate_end", [&] { tracepoint_fire(tracepoint_e4_ev_truncate_end, f); }, 28,
         {{12, 12}, {16, dev}, {20, 0}, {24, 2}}, "e4_ev_truncate_end: dev 3,64 ino 12 blocks 8589934592"},
        {"e4_ev_page_write_out", [&] { tracepoint_fire(tracepoint_e4_ev_page_write_out, f, 7u); }, 24,
         {{12, 7}, {16, 12}, {20, dev}}, "e4_ev_page_write_out: dev 3,64 ino 12 page_index 7"},
        {"e4_ev_page_release", [&] { tracepoint_fire(tracepoint_e4_ev_page_release, f, 0u); }, 24,
         {{12, 0}, {16, 12}, {20, dev}}, "e4_ev_page_release: dev 3,64 ino 12 page_index 0"},
        {"e4_ev_ordered_truncate_begin",
         [&] { tracepoint_fire(tracepoint_e4_ev_ordered_truncate_begin, f, -(s64(1) << 32)); }, 28,
         {{12, dev}, {16, 12}, {20, 0}, {24, 0xffffffffu}},
         "e4_ev_ordered_truncate_begin: dev 3,64 ino 12 new_size -4294967296"},
    };
    // The lambdas hold references to the local pointers above, so the rows have to be run before
    // this function returns.
    check_event_rows(rows, "ext4");
}

// ext3 publishes the same classes under its own system: byte for byte the records ext4 writes.
TEST_F(ext_events_test, ext3_writes_the_shared_records_in_its_own_system) {
    points.push_back(&tracepoint_e3_ev_fsync_begin);
    points.push_back(&tracepoint_e3_ev_inode_free);
    // The whole extended list is passed, not just the two additions, because the loop below fires
    // ext4 points as well.
    points_set(points);
    install_listed(&trace_event_e3_ev_fsync_begin);
    install_listed(&trace_event_e3_ev_inode_free);
    EXPECT_STREQ(trace_event_system(&trace_event_e3_ev_fsync_begin), "ext3");
    static superblock_record sb{};
    static inode_record dir{}, file{};
    // Device 3,1 this time. The owner and group of the file are left at zero, which does not
    // matter here since the two systems are compared with each other.
    sb.device_number = (3u << 20) | 1;
    dir.sb = file.sb = &sb;
    dir.number = 2;
    file.number = 40;
    file.mode = 0100600;
    file.blocks = 8;
    static direntry parent_entry{}, entry{};
    // Just the parent link is needed to find the directory's number. Unlike in the table test,
    // entry.inode stays null, and the file is reached through opened.inode.
    parent_entry.inode = &dir;
    entry.parent = &parent_entry;
    static open_file opened{};
    opened.inode = &file;
    opened.path.entry = &entry;
    const open_file* of = &opened;
    const inode_record* f = &file;
    // Each pass enables one system by name, fires the fsync event and then the inode event, and
    // disables the system again. The order within a pass must be the same for both systems,
    // because the comparison below pairs records by position.
    for (const char* system : {"ext3", "ext4"}) {
        ASSERT_EQ(events_set_clear_by_name(nullptr, system, nullptr, 1), 0);
        if (!strcmp(system, "ext3")) {
            tracepoint_fire(tracepoint_e3_ev_fsync_begin, of, s32(0));
            tracepoint_fire(tracepoint_e3_ev_inode_free, f);
        } else {
            tracepoint_fire(tracepoint_e4_ev_fsync_begin, of, s32(0));
            tracepoint_fire(tracepoint_e4_ev_inode_free, f);
        }
        events_set_clear_by_name(nullptr, system, nullptr, 0);
    }
    auto recs = records();
    // An assertion that stops the test, since the loop below indexes up to recs[3]. Records 0 and
    // 1 come from ext3, 2 and 3 from ext4.
    ASSERT_EQ(recs.size(), 4u);
    for (int i = 0; i < 2; i++) {
        // The first two header bytes hold the event type, which must differ between the systems
        // even though the layouts are shared.
        EXPECT_NE(at<u16>(recs[i], 0), at<u16>(recs[i + 2], 0)) << "each system's event has its own type";
        // Skips the 12-byte header, where the type differs, and compares all the field bytes that
        // follow. For i = 0 that is the fsync pair, for i = 1 the inode pair.
        EXPECT_EQ(recs[i].substr(12), recs[i + 2].substr(12)) << i;
    }
    // Equal records could still be equally wrong, so one word is checked against a literal: offset
    // 20 of the fsync record holds the parent inode number.
    EXPECT_EQ(at<u32>(recs[0], 20), 2u);   // the parent directory
}

// ext3's own classes: a page's device and inode come from its mapping's owner.
TEST_F(ext_events_test, ext3_own_classes_record_and_print_their_fields) {
    // These five descriptors match the five points listed next. Both lists have to grow together
    // when an event is added.
    trace_event_desc* own[] = {&trace_event_e3_ev_page_read, &trace_event_e3_ev_ordered_page_write,
                               &trace_event_e3_ev_page_invalidate, &trace_event_e3_ev_writeback_write_end,
                               &trace_event_e3_ev_inode_drop};
    for (tracepoint_record* p : {&tracepoint_e3_ev_page_read, &tracepoint_e3_ev_ordered_page_write,
                                 &tracepoint_e3_ev_page_invalidate, &tracepoint_e3_ev_writeback_write_end,
                                 &tracepoint_e3_ev_inode_drop})
        points.push_back(p);
    points_set(points);
    for (trace_event_desc* d : own) install_listed(d);
    static superblock_record sb{};
    static inode_record file{};
    static file_mapping_record mapping{};
    static page_record page{};
    sb.device_number = (8u << 20) | 3;
    file.sb = &sb;
    file.number = 77;
    // The page events receive just a page, so the device and inode number are found by following
    // page, mapping, inode and superblock. A null link anywhere in this chain would leave them
    // nothing to read from.
    mapping.owner = &file;
    page.owner = &mapping;
    page.index = 9;
    const inode_record* f = &file;
    const page_record* pg = &page;
    const u32 dev = sb.device_number;
    // Both page write and page read put the device first, while e3_ev_page_invalidate stores
    // index, offset, inode and then device. The last two rows take the inode directly instead of a
    // page. Position 3 << 32 splits into a low word of 0 and a high word of 3 and prints as
    // 12884901888.
    const event_row rows[] = {
        {"e3_ev_page_read", [&] { tracepoint_fire(tracepoint_e3_ev_page_read, pg); }, 24,
         {{12, dev}, {16, 77}, {20, 9}}, "e3_ev_page_read: dev 8,3 ino 77 page_index 9"},
        {"e3_ev_ordered_page_write", [&] { tracepoint_fire(tracepoint_e3_ev_ordered_page_write, pg); }, 24,
         {{12, dev}, {16, 77}, {20, 9}}, "e3_ev_ordered_page_write: dev 8,3 ino 77 page_index 9"},
        {"e3_ev_page_invalidate", [&] { tracepoint_fire(tracepoint_e3_ev_page_invalidate, pg, 512u); }, 28,
         {{12, 9}, {16, 512}, {20, 77}, {24, dev}}, "e3_ev_page_invalidate: dev 8,3 ino 77 page_index 9 offset 512"},
        {"e3_ev_writeback_write_end",
         [&] { tracepoint_fire(tracepoint_e3_ev_writeback_write_end, f, s64(3) << 32, 4096u, 100u); }, 36,
         {{12, dev}, {16, 77}, {20, 0}, {24, 3}, {28, 4096}, {32, 100}},
         "e3_ev_writeback_write_end: dev 8,3 ino 77 pos 12884901888 len 4096 copied 100"},
        {"e3_ev_inode_drop", [&] { tracepoint_fire(tracepoint_e3_ev_inode_drop, f, s32(1)); }, 24,
         {{12, dev}, {16, 77}, {20, 1}}, "e3_ev_inode_drop: dev 8,3 ino 77 drop 1"},
    };
    check_event_rows(rows, "ext3");
}

}  // namespace
}  // namespace event_testing
}  // namespace kern
