// ext4's inode, page, delayed-allocation, direct-transfer, preallocation and journal event
// classes as a table: fired with a fake inode on a known device, their sizes, the words at
// their offsets and the printed lines; and the two layouts ext3 shares, byte for byte.
#include <functional>

#include "ext4/inode/e4_inode.h"
#include "ext4/inode/e4_trace.h"
#include "extfs/ext3/e3_trace.h"
#include "memory/cache/page_cache.h"
#include "memory/pages/page_record.h"
#include "trace/events/tests/event_fixture.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"

namespace kern {

// Fires ext4's inode, page, delayed-allocation, direct-transfer, preallocation and journal
// tracepoints and compares records and text with a table. The objects are linked as the events
// follow them: page to mapping to inode to superblock, with the inode embedded in ext4's larger
// in-memory inode. Most rows describe a record as 32-bit words, so a 64-bit value takes two
// entries, low word first. Two further tests cover a missing inode and the drop and invalidation
// records that ext3 and ext4 have in common.
extern trace_event_desc trace_event_e4_ev_inode_drop, trace_event_e4_ev_inode_mark_dirty,
    trace_event_e4_ev_delalloc_writepages, trace_event_e4_ev_delalloc_write_pages,
    trace_event_e4_ev_delalloc_writepages_result, trace_event_e4_ev_page_invalidate, trace_event_e4_ev_delalloc_flush,
    trace_event_e4_ev_delalloc_reserve_update, trace_event_e4_ev_delalloc_reserve, trace_event_e4_ev_delalloc_release,
    trace_event_e4_ev_direct_io_begin, trace_event_e4_ev_direct_io_end, trace_event_e4_ev_preallocate_begin,
    trace_event_e4_ev_preallocate_end, trace_event_e4_ev_inode_load, trace_event_e4_ev_journal_start,
    trace_event_e4_ev_buffer_forget, trace_event_e4_ev_delalloc_range_find, trace_event_e4_ev_reserved_clusters,
    trace_event_e3_ev_inode_drop, trace_event_e3_ev_page_invalidate;

namespace event_testing {
namespace {

// Covers nineteen ext4 events and two of ext3. The ext3 pair is used only by the last test, but is
// set up for every test along with the rest.
class ext4_inode_events_test : public event_test {
protected:
    // The base set-up has to be called explicitly, since this override takes its place. Both lists
    // below name the same events and have to be extended together.
    void SetUp() override {
        event_test::SetUp();
        points_set({&tracepoint_e4_ev_inode_drop, &tracepoint_e4_ev_inode_mark_dirty,
                    &tracepoint_e4_ev_delalloc_writepages, &tracepoint_e4_ev_delalloc_write_pages,
                    &tracepoint_e4_ev_delalloc_writepages_result, &tracepoint_e4_ev_page_invalidate,
                    &tracepoint_e4_ev_delalloc_flush, &tracepoint_e4_ev_delalloc_reserve_update,
                    &tracepoint_e4_ev_delalloc_reserve, &tracepoint_e4_ev_delalloc_release,
                    &tracepoint_e4_ev_direct_io_begin, &tracepoint_e4_ev_direct_io_end,
                    &tracepoint_e4_ev_preallocate_begin, &tracepoint_e4_ev_preallocate_end,
                    &tracepoint_e4_ev_inode_load, &tracepoint_e4_ev_journal_start, &tracepoint_e4_ev_buffer_forget,
                    &tracepoint_e4_ev_delalloc_range_find, &tracepoint_e4_ev_reserved_clusters,
                    &tracepoint_e3_ev_inode_drop, &tracepoint_e3_ev_page_invalidate});
        for (trace_event_desc* d :
             {&trace_event_e4_ev_inode_drop, &trace_event_e4_ev_inode_mark_dirty,
              &trace_event_e4_ev_delalloc_writepages, &trace_event_e4_ev_delalloc_write_pages,
              &trace_event_e4_ev_delalloc_writepages_result, &trace_event_e4_ev_page_invalidate,
              &trace_event_e4_ev_delalloc_flush, &trace_event_e4_ev_delalloc_reserve_update,
              &trace_event_e4_ev_delalloc_reserve, &trace_event_e4_ev_delalloc_release,
              &trace_event_e4_ev_direct_io_begin, &trace_event_e4_ev_direct_io_end,
              &trace_event_e4_ev_preallocate_begin, &trace_event_e4_ev_preallocate_end,
              &trace_event_e4_ev_inode_load, &trace_event_e4_ev_journal_start, &trace_event_e4_ev_buffer_forget,
              &trace_event_e4_ev_delalloc_range_find, &trace_event_e4_ev_reserved_clusters,
              &trace_event_e3_ev_inode_drop, &trace_event_e3_ev_page_invalidate})
            install_listed(d);
    }
};

// Each of the nineteen ext4 events has one row. Direct-transfer, preallocation, inode-load,
// range-find and reserved-cluster records put the inode number at 12 and the device at 16; most
// others have the device first, so the order has to be checked event by event.
TEST_F(ext4_inode_events_test, every_class_records_and_prints_its_fields) {
    static superblock_record sb{};
    static e4_inode_mem mem{};
    static file_mapping_record mapping{};
    static page_record page{};
    sb.device_number = (8u << 20) | 3;
    // The inode must be the one inside mem. The delayed-allocation events receive only this
    // inode's address, yet record counters held in the surrounding e4_inode_mem; a free-standing
    // inode_record would have no such counters around it.
    inode_record& file = mem.vfs;
    file.sb = &sb;
    file.number = 12;
    file.mode = 0100644;
    // Split into two words in the rows: 8 at 24 and 2 at 28, since 1 << 33 is 2 in the high word.
    // The text joins them again as 8589934600.
    file.blocks = (1ull << 33) | 8;
    // Expected as writeback_index 77. It is the one value in the two write-back rows that show it
    // which comes from the inode and not from the request or the arguments.
    file.data.writeback_cursor = 77;
    // The three counters differ from one another, 5, 2 and 1, so reading the wrong one changes the
    // record. e4_ev_delalloc_flush and e4_ev_delalloc_reserve show the first two; the release and
    // reserve-update events show all three.
    mem.reserved_data = 5;
    mem.reserved_meta = 2;
    mem.allocated_meta = 1;
    // e4_ev_page_invalidate is given a page and nothing else. It needs both links, page to mapping
    // and mapping to inode, to find inode 12, and then the inode's superblock for the device.
    mapping.owner = &file;
    page.owner = &mapping;
    page.index = 9;
    const inode_record* f = &file;
    const page_record* pg = &page;
    const superblock_record* s = &sb;
    // A u32 here, because the rows below compare the device as a single 32-bit word.
    const u32 dev = sb.device_number;
    // A cyclic periodic write-back of everything; the flag word's other bits stay out.
    writeout_request w{writeout_all, 1024, 3, 1ll << 32, -1, writeout_flag_periodic | writeout_flag_cyclic | 0x4};
    // Shared by the three write-back rows. Its range starts at 1 << 32, recorded as word 0 at 28
    // and word 1 at 32, and ends at -1, which fills both words at 36 and 40 with ones.
    const writeout_request* wbc = &w;
    // Here a field entry is just an offset and a 32-bit value. e4_ev_delalloc_writepages also has
    // a second list after its text, for fields narrower than a word: its two flags sit in the
    // neighbouring bytes 48 and 49, each expected to be exactly 1 although the request holds them
    // as bits of one flag word. Bytes 50 and 51 are padding before the index at 52.
    const event_row rows[] = {
        {"e4_ev_inode_drop", [&] { tracepoint_fire(tracepoint_e4_ev_inode_drop, f, s32(1)); }, 24,
         {{12, dev}, {16, 12}, {20, 1}}, "e4_ev_inode_drop: dev 8,3 ino 12 drop 1"},
        {"e4_ev_inode_mark_dirty", [&] { tracepoint_fire(tracepoint_e4_ev_inode_mark_dirty, f, 0xc01234abu); }, 24,
         {{12, dev}, {16, 12}, {20, 0xc01234ab}}, "e4_ev_inode_mark_dirty: dev 8,3 ino 12 caller 0xc01234ab"},
        {"e4_ev_delalloc_writepages", [&] { tracepoint_fire(tracepoint_e4_ev_delalloc_writepages, f, wbc); }, 56,
         {{12, dev}, {16, 12}, {20, 1024}, {24, 3}, {28, 0}, {32, 1}, {36, 0xffffffff}, {40, 0xffffffff}, {44, 1},
          {52, 77}},
         "e4_ev_delalloc_writepages: dev 8,3 ino 12 nr_to_write 1024 pages_skipped 3 range_start 4294967296 "
         "range_end -1 sync_mode 1 periodic 1 range_cyclic 1 writeback_index 77",
         {{48, 1}, {49, 1}}},
        {"e4_ev_delalloc_write_pages",
         [&] {
             // The block (1 << 32) | 500 becomes word 500 at 20 and word 1 at 24, and prints as
             // 4294967796. The sync mode at 48 is not among the arguments after the request; it is
             // taken from the request itself.
             tracepoint_fire(tracepoint_e4_ev_delalloc_write_pages, f, wbc, (u64(1) << 32) | 500, 8192u, 0x2bu, 40u,
                             s32(1), s32(2));
         },
         52, {{12, dev}, {16, 12}, {20, 500}, {24, 1}, {28, 8192}, {32, 0x2b}, {36, 40}, {40, 1}, {44, 2}, {48, 1}},
         "e4_ev_delalloc_write_pages: dev 8,3 ino 12 block 4294967796 size 8192 state 0x2b first_page 40 io_done 1 "
         "pages_written 2 sync_mode 1"},
        {"e4_ev_delalloc_writepages_result",
         [&] { tracepoint_fire(tracepoint_e4_ev_delalloc_writepages_result, f, wbc, s32(-28), s32(6)); }, 40,
         {{12, dev}, {16, 12}, {20, u32(-28)}, {24, 6}, {28, 3}, {32, 1}, {36, 77}},
         "e4_ev_delalloc_writepages_result: dev 8,3 ino 12 ret -28 pages_written 6 pages_skipped 3 sync_mode 1 "
         "writeback_index 77"},
        {"e4_ev_page_invalidate", [&] { tracepoint_fire(tracepoint_e4_ev_page_invalidate, pg, 1024u); }, 28,
         {{12, 9}, {16, 1024}, {20, 12}, {24, dev}}, "e4_ev_page_invalidate: dev 8,3 ino 12 page_index 9 offset 1024"},
        {"e4_ev_delalloc_flush", [&] { tracepoint_fire(tracepoint_e4_ev_delalloc_flush, f); }, 28,
         {{12, dev}, {16, 12}, {20, 5}, {24, 2}}, "e4_ev_delalloc_flush: dev 8,3 ino 12 reserved_data 5 reserved_meta 2"},
        {"e4_ev_delalloc_reserve_update",
         [&] { tracepoint_fire(tracepoint_e4_ev_delalloc_reserve_update, f, s32(4), s32(1)); }, 52,
         {{12, dev}, {16, 12}, {20, 0100644}, {24, 8}, {28, 2}, {32, 4}, {36, 5}, {40, 2}, {44, 1}, {48, 1}},
         "e4_ev_delalloc_reserve_update: dev 8,3 ino 12 mode 0100644 blocks 8589934600 used 4 reserved_data 5 "
         "reserved_meta 2 allocated_meta 1 quota_claim 1"},
        {"e4_ev_delalloc_reserve", [&] { tracepoint_fire(tracepoint_e4_ev_delalloc_reserve, f, s32(3)); }, 44,
         {{12, dev}, {16, 12}, {20, 0100644}, {24, 8}, {28, 2}, {32, 3}, {36, 5}, {40, 2}},
         "e4_ev_delalloc_reserve: dev 8,3 ino 12 mode 0100644 blocks 8589934600 meta_needed 3 reserved_data 5 "
         "reserved_meta 2"},
        {"e4_ev_delalloc_release", [&] { tracepoint_fire(tracepoint_e4_ev_delalloc_release, f, s32(1)); }, 48,
         {{12, dev}, {16, 12}, {20, 0100644}, {24, 8}, {28, 2}, {32, 1}, {36, 5}, {40, 2}, {44, 1}},
         "e4_ev_delalloc_release: dev 8,3 ino 12 mode 0100644 blocks 8589934600 released 1 reserved_data 5 "
         "reserved_meta 2 allocated_meta 1"},
        {"e4_ev_direct_io_begin",
         [&] { tracepoint_fire(tracepoint_e4_ev_direct_io_begin, f, s64(3) << 32, 65536u, s32(1)); }, 36,
         {{12, 12}, {16, dev}, {20, 0}, {24, 3}, {28, 65536}, {32, 1}},
         "e4_ev_direct_io_begin: dev 8,3 ino 12 pos 12884901888 len 65536 rw 1"},
        {"e4_ev_direct_io_end",
         [&] { tracepoint_fire(tracepoint_e4_ev_direct_io_end, f, s64(4096), 512u, s32(0), s32(-5)); }, 40,
         {{12, 12}, {16, dev}, {20, 4096}, {24, 0}, {28, 512}, {32, 0}, {36, u32(-5)}},
         "e4_ev_direct_io_end: dev 8,3 ino 12 pos 4096 len 512 rw 0 ret -5"},
        {"e4_ev_preallocate_begin",
         [&] { tracepoint_fire(tracepoint_e4_ev_preallocate_begin, f, s64(8192), s64(5) << 32, s32(1)); }, 40,
         {{12, 12}, {16, dev}, {20, 8192}, {24, 0}, {28, 0}, {32, 5}, {36, 1}},
         "e4_ev_preallocate_begin: dev 8,3 ino 12 offset 8192 len 21474836480 mode 1"},
        {"e4_ev_preallocate_end",
         [&] { tracepoint_fire(tracepoint_e4_ev_preallocate_end, f, s64(8192), 300u, s32(-28)); }, 36,
         {{12, 12}, {16, dev}, {20, 8192}, {24, 0}, {28, 300}, {32, u32(-28)}},
         "e4_ev_preallocate_end: dev 8,3 ino 12 offset 8192 blocks 300 ret -28"},
        {"e4_ev_inode_load", [&] { tracepoint_fire(tracepoint_e4_ev_inode_load, f); }, 20, {{12, 12}, {16, dev}},
         "e4_ev_inode_load: dev 8,3 ino 12"},
        {"e4_ev_journal_start", [&] { tracepoint_fire(tracepoint_e4_ev_journal_start, s, s32(-1), 0xc0100000u); }, 24,
         {{12, dev}, {16, 0xffffffff}, {20, 0xc0100000}}, "e4_ev_journal_start: dev 8,3 credits -1 caller 0xc0100000"},
        {"e4_ev_buffer_forget",
         [&] { tracepoint_fire(tracepoint_e4_ev_buffer_forget, f, s32(1), (u64(2) << 32) | 77); }, 36,
         {{12, dev}, {16, 12}, {20, 0100644}, {24, 1}, {28, 77}, {32, 2}},
         "e4_ev_buffer_forget: dev 8,3 ino 12 mode 0100644 is_metadata 1 block 8589934669"},
        {"e4_ev_delalloc_range_find",
         [&] { tracepoint_fire(tracepoint_e4_ev_delalloc_range_find, f, 16u, 31u, s32(1), s32(1), 20u); }, 40,
         {{12, 12}, {16, dev}, {20, 16}, {24, 31}, {28, 1}, {32, 1}, {36, 20}},
         "e4_ev_delalloc_range_find: dev 8,3 ino 12 from 16 to 31 backwards 1 found 1 found_block 20"},
        {"e4_ev_reserved_clusters", [&] { tracepoint_fire(tracepoint_e4_ev_reserved_clusters, f, 100u, 7u); }, 28,
         {{12, 12}, {16, dev}, {20, 100}, {24, 7}}, "e4_ev_reserved_clusters: dev 8,3 ino 12 block 100 len 7"},
    };
    // The rows run only here, so w, which is a local and not a static, is still alive when the
    // lambdas pass its address.
    check_event_rows(rows, "ext4");
}

// Blocks freed for no inode are still recorded: the inode's fields read 0.
TEST_F(ext4_inode_events_test, a_forget_without_inode_records_zeroes) {
    // Stops at once if the event cannot be enabled; 0 is the success value. Otherwise the missing
    // record would only be noticed further down.
    ASSERT_EQ(events_set_clear_by_name(nullptr, nullptr, "e4_ev_buffer_forget", 1), 0);
    // The cast gives the null the inode pointer type the event takes. With no inode there is no
    // superblock to follow either, so the device has to read 0 as well as the number.
    tracepoint_fire(tracepoint_e4_ev_buffer_forget, static_cast<const inode_record*>(nullptr), s32(0), u64(9));
    events_set_clear_by_name(nullptr, "ext4", nullptr, 0);
    auto recs = records();
    // One record has to exist before recs[0] is read, and it also shows that the event is not
    // skipped when the inode is null.
    ASSERT_EQ(recs.size(), 1u);
    // Offsets 12 and 16 are the device and the inode number, as in the e4_ev_buffer_forget row of
    // the table.
    EXPECT_EQ(at<u32>(recs[0], 12), 0u);
    EXPECT_EQ(at<u32>(recs[0], 16), 0u);
    // The block does not depend on the inode and must survive. It is read as one 8-byte value at
    // 28, where the table checks the same field as two words.
    EXPECT_EQ(at<u64>(recs[0], 28), 9u);
}

// The drop decision and page invalidation are one layout in both file systems: each system's
// event has its own type and the same bytes after the header.
TEST_F(ext4_inode_events_test, ext3_and_ext4_share_the_drop_and_invalidate_records) {
    static superblock_record sb{};
    // A plain inode_record is enough here, because the drop and invalidation events record nothing
    // from ext4's surrounding inode.
    static inode_record file{};
    static file_mapping_record mapping{};
    static page_record page{};
    sb.device_number = (3u << 20) | 1;
    file.sb = &sb;
    file.number = 40;
    mapping.owner = &file;
    page.owner = &mapping;
    page.index = 5;
    const inode_record* f = &file;
    const page_record* pg = &page;
    // Both passes fire the same two calls in the same order with the same arguments. That order
    // fixes the positions used below: records 0 and 1 are ext3's drop and invalidation, 2 and 3
    // are ext4's.
    for (const char* system : {"ext3", "ext4"}) {
        // With a system name and no event name, all events of that system are switched on in one
        // call.
        ASSERT_EQ(events_set_clear_by_name(nullptr, system, nullptr, 1), 0);
        if (!strcmp(system, "ext3")) {
            tracepoint_fire(tracepoint_e3_ev_inode_drop, f, s32(0));
            tracepoint_fire(tracepoint_e3_ev_page_invalidate, pg, 2048u);
        } else {
            tracepoint_fire(tracepoint_e4_ev_inode_drop, f, s32(0));
            tracepoint_fire(tracepoint_e4_ev_page_invalidate, pg, 2048u);
        }
        // Switched off before the other system's turn, so that only one of the two is enabled at a
        // time.
        events_set_clear_by_name(nullptr, system, nullptr, 0);
    }
    auto recs = records();
    // Guards the indexing below, which goes up to recs[3].
    ASSERT_EQ(recs.size(), 4u);
    // Compares each ext3 record with the ext4 record two places later: 0 with 2 for the drop, 1
    // with 3 for the invalidation.
    for (int i = 0; i < 2; i++) {
        EXPECT_NE(at<u16>(recs[i], 0), at<u16>(recs[i + 2], 0));
        // Bytes 0 to 11 are the header and are left out, since the type at 0 differs by design.
        // Everything after them has to match in content and length.
        EXPECT_EQ(recs[i].substr(12), recs[i + 2].substr(12)) << i;
    }
    // Equal records could still both be wrong, so one known value is checked directly: the
    // invalidation offset at 16. Record 3 then has it too, through the comparison above.
    EXPECT_EQ(at<u32>(recs[1], 16), 2048u);
    // The shared layout must not blur ownership: each descriptor still has to report its own
    // system, the name by which the loop above switched the events on and off.
    EXPECT_STREQ(trace_event_system(&trace_event_e4_ev_page_invalidate), "ext4");
    EXPECT_STREQ(trace_event_system(&trace_event_e3_ev_page_invalidate), "ext3");
}

}  // namespace
}  // namespace event_testing
}  // namespace kern
