// ext4's allocator event classes as a table: fired with a fake request, context and
// preallocation on a known device, their sizes, the fields at their offsets in their widths,
// and the printed lines.
#include <functional>

#include "ext4/alloc/e4_alloc_trace.h"
#include "ext4/alloc/e4_mb.h"
#include "trace/events/tests/event_fixture.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"

namespace kern {

// Fires ext4's block-allocator tracepoints with hand-built objects and checks both the binary
// records and the text they produce. The fixture sets up the events; the first test gives
// check_event_rows a table of fourteen of them, with the size, the fields and the printed line
// expected for each. The second test reaches the other six by firing events in pairs that share a
// layout and comparing the bytes past the 12-byte header. Event fields begin at offset 12, and a
// 64-bit field may start on any 4-byte boundary, so a change of field order or width in an event
// has to be matched here.
extern trace_event_desc trace_event_e4_ev_blocks_discard, trace_event_e4_ev_inode_prealloc_new,
    trace_event_e4_ev_group_prealloc_new, trace_event_e4_ev_inode_prealloc_release,
    trace_event_e4_ev_group_prealloc_release, trace_event_e4_ev_inode_prealloc_discard,
    trace_event_e4_ev_prealloc_discard_for_space, trace_event_e4_ev_blocks_request, trace_event_e4_ev_blocks_allocated,
    trace_event_e4_ev_blocks_free, trace_event_e4_ev_allocator_result, trace_event_e4_ev_allocator_prealloc_result,
    trace_event_e4_ev_allocator_discard, trace_event_e4_ev_allocator_free, trace_event_e4_ev_allocator_bitmap_load,
    trace_event_e4_ev_allocator_buddy_load, trace_event_e4_ev_block_bitmap_read, trace_event_e4_ev_inode_bitmap_load,
    trace_event_e4_ev_trim_extent, trace_event_e4_ev_trim_group;

namespace event_testing {
namespace {

// Fixture for both tests below. The two lists in SetUp name the same twenty events, once as
// tracepoints and once as event descriptors, so an added event needs an entry in each, as well as
// a declaration of its descriptor above.
class ext4_alloc_events_test : public event_test {
protected:
    // This override replaces the base version, so event_test::SetUp has to be called by name or it
    // would not run. It goes first, before the fixture's helpers are given the tracepoints and
    // descriptors.
    void SetUp() override {
        event_test::SetUp();
        points_set({&tracepoint_e4_ev_blocks_discard, &tracepoint_e4_ev_inode_prealloc_new,
                    &tracepoint_e4_ev_group_prealloc_new, &tracepoint_e4_ev_inode_prealloc_release,
                    &tracepoint_e4_ev_group_prealloc_release, &tracepoint_e4_ev_inode_prealloc_discard,
                    &tracepoint_e4_ev_prealloc_discard_for_space, &tracepoint_e4_ev_blocks_request,
                    &tracepoint_e4_ev_blocks_allocated, &tracepoint_e4_ev_blocks_free,
                    &tracepoint_e4_ev_allocator_result, &tracepoint_e4_ev_allocator_prealloc_result,
                    &tracepoint_e4_ev_allocator_discard, &tracepoint_e4_ev_allocator_free,
                    &tracepoint_e4_ev_allocator_bitmap_load, &tracepoint_e4_ev_allocator_buddy_load,
                    &tracepoint_e4_ev_block_bitmap_read, &tracepoint_e4_ev_inode_bitmap_load,
                    &tracepoint_e4_ev_trim_extent, &tracepoint_e4_ev_trim_group});
        // No test here relies on the type number an event gets: the second test only requires that
        // the two events of a pair have different ones. The order of this list can therefore
        // change freely as far as the checks are concerned.
        for (trace_event_desc* d :
             {&trace_event_e4_ev_blocks_discard, &trace_event_e4_ev_inode_prealloc_new,
              &trace_event_e4_ev_group_prealloc_new, &trace_event_e4_ev_inode_prealloc_release,
              &trace_event_e4_ev_group_prealloc_release, &trace_event_e4_ev_inode_prealloc_discard,
              &trace_event_e4_ev_prealloc_discard_for_space, &trace_event_e4_ev_blocks_request,
              &trace_event_e4_ev_blocks_allocated, &trace_event_e4_ev_blocks_free, &trace_event_e4_ev_allocator_result,
              &trace_event_e4_ev_allocator_prealloc_result, &trace_event_e4_ev_allocator_discard,
              &trace_event_e4_ev_allocator_free, &trace_event_e4_ev_allocator_bitmap_load,
              &trace_event_e4_ev_allocator_buddy_load, &trace_event_e4_ev_block_bitmap_read,
              &trace_event_e4_ev_inode_bitmap_load, &trace_event_e4_ev_trim_extent, &trace_event_e4_ev_trim_group})
            install_listed(d);
    }
};

// The values make mistakes visible: a block number cut to 32 bits would print 5 instead of
// 4294967301, and exchanged neighbours in a request would print in the wrong places.
TEST_F(ext4_alloc_events_test, every_class_records_and_prints_its_fields) {
    static superblock_record sb{};
    static inode_record file{};
    // The minor number takes the low 20 bits and the major sits above them: (8 << 20) | 3 is
    // 8388611 and prints as 8,3.
    sb.device_number = (8u << 20) | 3;
    // Events that are given only an inode, a request, a context or a preallocation still record a
    // device, and they reach it through this pointer.
    file.sb = &sb;
    file.number = 12;
    // Octal 0100644 is 0x81a4, which sets the top bit of the 16-bit field. In this table only
    // e4_ev_blocks_free records it, at 20; bytes 22 and 23 are padding before the block number at
    // 24.
    file.mode = 0100644;
    const superblock_record* s = &sb;
    const inode_record* f = &file;
    // Expected as one packed word at 12 in every row but the last. e4_ev_trim_group stores the
    // major and minor as separate words, 8 at 12 and 3 at 16, so its row does not use this
    // constant.
    const u64 dev = sb.device_number;
    const u64 big = (u64(1) << 32) | 5;  // a block past 32 bits
    // A request with every field distinct, and its neighbours past 32 bits.
    static e4_alloc_request req{};
    req.inode = &file;
    req.goal = big;
    req.length = 8;
    req.flags = 0x0821;
    req.logical = 100;
    req.left_logical = 90;
    req.right_logical = 200;
    // Goal, left and right are consecutive numbers, so the 8-byte slots at 40, 48 and 56 of
    // e4_ev_blocks_request each expect their own value. e4_ev_blocks_allocated puts the resulting
    // block at 20, which moves the same three to 48, 56 and 64.
    req.left_physical = big + 1;
    req.right_physical = big + 2;
    const e4_alloc_request* q = &req;
    // A context: the 16- and 8-bit fields side by side, and three extents of distinct words.
    static e4_mb_context ac{};
    ac.inode = &file;
    ac.sb = &sb;
    // The record keeps the four words in this order, at 32, 36, 40 and 44, but the text prints
    // them as third/second/fourth@first: {100, 7, 3, 8} becomes 3/7/8@100.
    ac.requested = {100, 7, 3, 8};
    ac.goal = {96, 4, 3, 16};
    ac.best = {96, 1024, 4, 16};
    ac.found = 0x1234;
    ac.groups_scanned = 0x5678;
    // Recorded as the order and printed as a size: bytes 24 and 25 hold 5, while the line says
    // buddy 32, which is 1 << 5.
    ac.split_order = 5;
    ac.flags = 0x10821;  // only the low 16 bits are kept
    // The top bit is set, so the printed 39612 proves an unsigned 16-bit field; read as signed it
    // would come out as -25924.
    ac.tail = 0x9abc;
    // Kept in the single byte at 30. Byte 31 is padding, so that the first extent starts at 32.
    ac.criterion = 2;
    const e4_mb_context* c = &ac;
    static e4_mb_prealloc pa{};
    pa.physical = big;
    pa.logical = 0xfffffff0u;  // zero-extended, not sign-extended
    pa.len = 32;
    // e4_ev_inode_prealloc_release gets no inode argument, so its ino 12 comes from here.
    // e4_ev_group_prealloc_release takes the superblock instead and records no inode number.
    pa.inode = &file;
    const e4_mb_prealloc* p = &pa;
    // A row holds the event name, the call that fires it, the record size, triples of offset,
    // width and value, and the printed line. In the first row the device fills bytes 12 to 15, the
    // block 16 to 23 and the count 24 to 31, which gives the size 32. The lambdas capture by
    // reference and read the objects when they run, so the objects must keep these values until
    // the check is over.
    const event_row rows[] = {
        {"e4_ev_blocks_discard", [&] { tracepoint_fire(tracepoint_e4_ev_blocks_discard, s, big, u64(3) << 32); }, 32,
         {{12, 4, dev}, {16, 8, big}, {24, 8, u64(3) << 32}},
         "e4_ev_blocks_discard: dev 8,3 blk 4294967301 count 12884901888"},
        {"e4_ev_inode_prealloc_new", [&] { tracepoint_fire(tracepoint_e4_ev_inode_prealloc_new, c, p); }, 40,
         {{12, 4, dev}, {16, 4, 12}, {20, 8, big}, {28, 4, 32}, {32, 8, 0xfffffff0u}},
         "e4_ev_inode_prealloc_new: dev 8,3 ino 12 pstart 4294967301 len 32 lstart 4294967280"},
        {"e4_ev_inode_prealloc_release",
         [&] { tracepoint_fire(tracepoint_e4_ev_inode_prealloc_release, p, big + 4, 9u); }, 32,
         {{12, 4, dev}, {16, 4, 12}, {20, 8, big + 4}, {28, 4, 9}},
         "e4_ev_inode_prealloc_release: dev 8,3 ino 12 block 4294967305 count 9"},
        {"e4_ev_group_prealloc_release", [&] { tracepoint_fire(tracepoint_e4_ev_group_prealloc_release, s, p); }, 28,
         {{12, 4, dev}, {16, 8, big}, {24, 4, 32}}, "e4_ev_group_prealloc_release: dev 8,3 pstart 4294967301 len 32"},
        {"e4_ev_inode_prealloc_discard", [&] { tracepoint_fire(tracepoint_e4_ev_inode_prealloc_discard, f); }, 20,
         {{12, 4, dev}, {16, 4, 12}}, "e4_ev_inode_prealloc_discard: dev 8,3 ino 12"},
        {"e4_ev_prealloc_discard_for_space",
         [&] { tracepoint_fire(tracepoint_e4_ev_prealloc_discard_for_space, s, s32(-1)); }, 20,
         {{12, 4, dev}, {16, 4, 0xffffffffu}}, "e4_ev_prealloc_discard_for_space: dev 8,3 needed -1"},
        {"e4_ev_blocks_request", [&] { tracepoint_fire(tracepoint_e4_ev_blocks_request, q); }, 64,
         {{12, 4, dev}, {16, 4, 12}, {20, 4, 0x821}, {24, 4, 8}, {28, 4, 100}, {32, 4, 90}, {36, 4, 200},
          {40, 8, big}, {48, 8, big + 1}, {56, 8, big + 2}},
         "e4_ev_blocks_request: dev 8,3 ino 12 flags 0x821 len 8 lblk 100 goal 4294967301 lleft 90 lright 200 "
         "pleft 4294967302 pright 4294967303"},
        {"e4_ev_blocks_allocated", [&] { tracepoint_fire(tracepoint_e4_ev_blocks_allocated, q, big + 9); }, 72,
         {{12, 4, dev}, {16, 4, 12}, {20, 8, big + 9}, {28, 4, 0x821}, {32, 4, 8}, {36, 4, 100}, {40, 4, 90},
          {44, 4, 200}, {48, 8, big}, {56, 8, big + 1}, {64, 8, big + 2}},
         "e4_ev_blocks_allocated: dev 8,3 ino 12 flags 0x821 len 8 block 4294967310 lblk 100 goal 4294967301 "
         "lleft 90 lright 200 pleft 4294967302 pright 4294967303"},
        {"e4_ev_blocks_free", [&] { tracepoint_fire(tracepoint_e4_ev_blocks_free, f, big, 4u, s32(0x11)); }, 40,
         {{12, 4, dev}, {16, 4, 12}, {20, 2, 0100644}, {24, 8, big}, {32, 4, 4}, {36, 4, 0x11}},
         "e4_ev_blocks_free: dev 8,3 ino 12 mode 0100644 block 4294967301 count 4 flags 17"},
        {"e4_ev_allocator_result", [&] { tracepoint_fire(tracepoint_e4_ev_allocator_result, c); }, 80,
         {{12, 4, dev}, {16, 4, 12}, {20, 2, 0x1234}, {22, 2, 0x5678}, {24, 2, 5}, {26, 2, 0x0821},
          {28, 2, 0x9abc}, {30, 1, 2}, {32, 4, 100}, {36, 4, 7}, {40, 4, 3}, {44, 4, 8}, {48, 4, 96},
          {52, 4, 4}, {56, 4, 3}, {60, 4, 16}, {64, 4, 96}, {68, 4, 1024}, {72, 4, 4}, {76, 4, 16}},
         "e4_ev_allocator_result: dev 8,3 ino 12 orig 3/7/8@100 goal 3/4/16@96 result 4/1024/16@96 "
         "blks 4660 grps 22136 cr 2 flags 0x0821 tail 39612 buddy 32"},
        {"e4_ev_allocator_prealloc_result", [&] { tracepoint_fire(tracepoint_e4_ev_allocator_prealloc_result, c); },
         52,
         {{12, 4, dev}, {16, 4, 12}, {20, 4, 100}, {24, 4, 7}, {28, 4, 3}, {32, 4, 8}, {36, 4, 96}, {40, 4, 1024},
          {44, 4, 4}, {48, 4, 16}},
         "e4_ev_allocator_prealloc_result: dev 8,3 ino 12 orig 3/7/8@100 result 4/1024/16@96"},
        // No inode: its number is 0.
        {"e4_ev_allocator_discard",
         [&] {
             // Arguments and record differ in order: 6 is passed before 40 but is stored after it,
             // at 24 against 20. The -2 is expected as the 32-bit pattern 0xfffffffe and prints
             // with its sign.
             tracepoint_fire(tracepoint_e4_ev_allocator_discard, s, static_cast<const inode_record*>(nullptr), 6u,
                             s32(40), s32(-2));
         },
         32, {{12, 4, dev}, {16, 4, 0}, {20, 4, 40}, {24, 4, 6}, {28, 4, 0xfffffffeu}},
         "e4_ev_allocator_discard: dev 8,3 ino 0 extent 6/40/-2"},
        {"e4_ev_block_bitmap_read", [&] { tracepoint_fire(tracepoint_e4_ev_block_bitmap_read, s, 77u); }, 20,
         {{12, 4, dev}, {16, 4, 77}}, "e4_ev_block_bitmap_read: dev 8,3 group 77"},
        {"e4_ev_trim_group", [&] { tracepoint_fire(tracepoint_e4_ev_trim_group, s, 2u, s32(10), s32(32758)); }, 32,
         {{12, 4, 8}, {16, 4, 3}, {20, 4, 2}, {24, 4, 10}, {28, 4, 32758}},
         "e4_ev_trim_group: dev 8,3 group 2 start 10 len 32758"},
    };
    // Building the table fires nothing; the lambdas run only once the rows are handed over here.
    check_event_rows(rows, "ext4");
}

// The other events of the shared classes write the same layout under their own types, and
// a buddy order of 0 prints as 0, not as 2 to the 0.
TEST_F(ext4_alloc_events_test, events_of_one_class_share_its_layout) {
    // These statics are separate from those of the first test. Whatever is not assigned below
    // stays zero, and the final check of this test counts on that.
    static superblock_record sb{};
    static inode_record file{};
    sb.device_number = (3u << 20) | 64;
    file.sb = &sb;
    file.number = 40;
    const superblock_record* s = &sb;
    const inode_record* f = &file;
    static e4_mb_context ac{};
    // The context's own sb stays null, yet the last line expects dev 3,64. The device therefore
    // has to come from the inode's superblock.
    ac.inode = &file;
    ac.best = {0, 1, 2, 3};
    const e4_mb_context* c = &ac;
    static e4_mb_prealloc pa{};
    pa.physical = 500;
    pa.logical = 500;
    pa.len = 16;
    const e4_mb_prealloc* p = &pa;
    // Both lambdas of an entry pass the same arguments, so beyond the header their records have no
    // reason to differ.
    struct pair {
        const char *first, *second;
        std::function<void()> fire_first, fire_second;
    } pairs[] = {
        {"e4_ev_inode_prealloc_new", "e4_ev_group_prealloc_new",
         [&] { tracepoint_fire(tracepoint_e4_ev_inode_prealloc_new, c, p); },
         [&] { tracepoint_fire(tracepoint_e4_ev_group_prealloc_new, c, p); }},
        {"e4_ev_allocator_discard", "e4_ev_allocator_free",
         [&] { tracepoint_fire(tracepoint_e4_ev_allocator_discard, s, f, 1u, s32(2), s32(3)); },
         [&] { tracepoint_fire(tracepoint_e4_ev_allocator_free, s, f, 1u, s32(2), s32(3)); }},
        {"e4_ev_allocator_bitmap_load", "e4_ev_allocator_buddy_load",
         [&] { tracepoint_fire(tracepoint_e4_ev_allocator_bitmap_load, s, 9u); },
         [&] { tracepoint_fire(tracepoint_e4_ev_allocator_buddy_load, s, 9u); }},
        {"e4_ev_block_bitmap_read", "e4_ev_inode_bitmap_load",
         [&] { tracepoint_fire(tracepoint_e4_ev_block_bitmap_read, s, 9u); },
         [&] { tracepoint_fire(tracepoint_e4_ev_inode_bitmap_load, s, 9u); }},
        {"e4_ev_trim_extent", "e4_ev_trim_group", [&] { tracepoint_fire(tracepoint_e4_ev_trim_extent, s, 1u, 2, 3); },
         [&] { tracepoint_fire(tracepoint_e4_ev_trim_group, s, 1u, 2, 3); }},
    };
    for (const pair& x : pairs) {
        SCOPED_TRACE(x.first);
        events_set_clear_by_name(nullptr, nullptr, x.first, 1);
        events_set_clear_by_name(nullptr, nullptr, x.second, 1);
        x.fire_first();
        x.fire_second();
        // Switches off the whole ext4 system, which covers both events of the pair, so that the
        // next pass runs with only its own two enabled.
        events_set_clear_by_name(nullptr, "ext4", nullptr, 0);
        // Every pass expects exactly two records, so records() must not return those of an earlier
        // pass again.
        auto recs = records();
        // An ASSERT, because the lines below index both records. A failure leaves the whole test,
        // including the remaining pairs.
        ASSERT_EQ(recs.size(), 2u);
        EXPECT_NE(at<u16>(recs[0], 0), at<u16>(recs[1], 0)) << "each event has its own type";
        // Skips the 12 header bytes, which contain the type that has to differ. The rest is
        // compared as a string, so a difference in length or in padding bytes fails too.
        EXPECT_EQ(recs[0].substr(12), recs[1].substr(12));
    }
    events_set_clear_by_name(nullptr, nullptr, "e4_ev_allocator_result", 1);
    tracepoint_fire(tracepoint_e4_ev_allocator_result, c);
    events_set_clear_by_name(nullptr, nullptr, "e4_ev_allocator_result", 0);
    // Searches the listing instead of comparing it whole, so other lines around this one do no
    // harm. best = {0, 1, 2, 3} prints as 2/1/3@0, and the two extents left unset print as zeroes.
    EXPECT_NE(listing().find("e4_ev_allocator_result: dev 3,64 ino 40 orig 0/0/0@0 goal 0/0/0@0 result 2/1/3@0 "
                             "blks 0 grps 0 cr 0 flags 0x0000 tail 0 buddy 0\n"),
              std::string::npos);
}

}  // namespace
}  // namespace event_testing
}  // namespace kern
