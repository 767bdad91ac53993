// ext4's extent-tree and mapping event classes as a table: fired with a fake inode on a known
// device, an unwritten extent whose start needs its high 16 bits, and a mapping request, then
// their sizes, the fields at their offsets and the printed lines.
#include <functional>

#include "ext4/extents/e4_extent_trace.h"
#include "ext4/inode/e4_inode.h"
#include "extfs/shared/ext_disk.h"
#include "trace/events/tests/event_fixture.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"

namespace kern {

// Checks what ext4's extent-tree and block-mapping tracepoints write when they are handed small
// hand-made extents and mapping requests. The first test lists eighteen firings of the seventeen
// events, since the leaf removal appears once with an extent and once without, and passes them to
// check_event_rows. extent() builds extents in their split stored form, so the expected values
// show the decoding that happens on the way into a record: a 48-bit start joined from two parts
// and a length freed of its unwritten mark. The last test fires nothing and reads the field list
// declared for the leaf removal.
extern trace_event_desc trace_event_e4_ev_unwritten_convert, trace_event_e4_ev_unwritten_convert_fast,
    trace_event_e4_ev_extent_map_begin, trace_event_e4_ev_indirect_map_begin, trace_event_e4_ev_extent_map_end,
    trace_event_e4_ev_indirect_map_end, trace_event_e4_ev_extent_load, trace_event_e4_ev_unwritten_handle,
    trace_event_e4_ev_cluster_reuse, trace_event_e4_ev_extent_cache_put, trace_event_e4_ev_extent_cache_lookup,
    trace_event_e4_ev_extent_show, trace_event_e4_ev_extent_blocks_remove, trace_event_e4_ev_extent_leaf_remove,
    trace_event_e4_ev_extent_index_remove, trace_event_e4_ev_extent_space_remove,
    trace_event_e4_ev_extent_space_removed;

namespace event_testing {
namespace {

// Sets up the seventeen events for both tests. An event has to appear in the tracepoint list and
// in the descriptor list of SetUp, and its descriptor has to be declared above.
class ext4_extent_events_test : public event_test {
protected:
    void SetUp() override {
        // The override hides the base version, so the shared set-up runs only through this call.
        // It precedes the two steps that use the fixture's helpers.
        event_test::SetUp();
        points_set({&tracepoint_e4_ev_unwritten_convert, &tracepoint_e4_ev_unwritten_convert_fast,
                    &tracepoint_e4_ev_extent_map_begin, &tracepoint_e4_ev_indirect_map_begin,
                    &tracepoint_e4_ev_extent_map_end, &tracepoint_e4_ev_indirect_map_end,
                    &tracepoint_e4_ev_extent_load, &tracepoint_e4_ev_unwritten_handle, &tracepoint_e4_ev_cluster_reuse,
                    &tracepoint_e4_ev_extent_cache_put, &tracepoint_e4_ev_extent_cache_lookup,
                    &tracepoint_e4_ev_extent_show, &tracepoint_e4_ev_extent_blocks_remove,
                    &tracepoint_e4_ev_extent_leaf_remove, &tracepoint_e4_ev_extent_index_remove,
                    &tracepoint_e4_ev_extent_space_remove, &tracepoint_e4_ev_extent_space_removed});
        for (trace_event_desc* d :
             {&trace_event_e4_ev_unwritten_convert, &trace_event_e4_ev_unwritten_convert_fast,
              &trace_event_e4_ev_extent_map_begin, &trace_event_e4_ev_indirect_map_begin,
              &trace_event_e4_ev_extent_map_end, &trace_event_e4_ev_indirect_map_end, &trace_event_e4_ev_extent_load,
              &trace_event_e4_ev_unwritten_handle, &trace_event_e4_ev_cluster_reuse,
              &trace_event_e4_ev_extent_cache_put, &trace_event_e4_ev_extent_cache_lookup,
              &trace_event_e4_ev_extent_show, &trace_event_e4_ev_extent_blocks_remove,
              &trace_event_e4_ev_extent_leaf_remove, &trace_event_e4_ev_extent_index_remove,
              &trace_event_e4_ev_extent_space_remove, &trace_event_e4_ev_extent_space_removed})
            install_listed(d);
    }
};

// Builds an extent from a plain start block. The second argument is the stored length field, not a
// block count: 32768 + 16 means 16 unwritten blocks, while 32 means 32 written ones. The result is
// returned by value, and fields not set here are zero.
e4_extent_leaf extent(u32 first, u16 length_field, u64 start) {
    e4_extent_leaf e{};
    e.first_block = first;
    e.length = length_field;
    // The conversion keeps only the low 32 bits: 0x800189abcdef leaves 0x89abcdef here.
    e.start_lo = u32(start);
    // Takes bits 32 to 47, which is 0x8001 for the same start. Anything from bit 48 up would be
    // lost, so callers have to stay below 1 << 48.
    e.start_hi = u16(start >> 32);
    return e;
}

// Unlike the allocator events, most records here begin with the inode number at 12 and the device
// at 16. e4_ev_cluster_reuse is the exception: it is given a superblock and no inode, so the
// device comes first and the logical block follows at 16.
TEST_F(ext4_extent_events_test, every_class_records_and_prints_its_fields) {
    static superblock_record sb{};
    static inode_record file{};
    sb.device_number = (8u << 20) | 3;
    file.sb = &sb;
    file.number = 12;
    const inode_record* f = &file;
    const superblock_record* s = &sb;
    const u64 dev = sb.device_number;
    // A start whose high 16 bits have their top bit set: widened without a sign.
    const u64 start = 0x8001'89abcdefull;
    // Unwritten, 16 blocks (the stored length less 32768); the written neighbour to its left;
    // an initialised extent of 32768 blocks, the longest (its length field is not a mark).
    static e4_extent_leaf unwritten = extent(96, 32768 + 16, start);
    // Covers logical blocks 64 to 95 and the 32 physical blocks just below start, so it touches
    // the unwritten extent, which begins at 96, on both counts. Its physical start prints as
    // 140744093060559, which is 32 less than the other one.
    static e4_extent_leaf written = extent(64, 32, start - 32);
    // The start 1 << 32 has a low part of 0 and a high part of 1, so dropping the high part would
    // print block 0. The length 32768 needs an unsigned 16-bit field; a signed one would show
    // -32768.
    static e4_extent_leaf longest = extent(0, 32768, 1ull << 32);
    const e4_extent_leaf* u = &unwritten;
    const e4_extent_leaf* w = &written;
    const e4_extent_leaf* l = &longest;
    // A null with the extent's pointer type, used by the second leaf-removal row. The event must
    // not read through it and records 0 for the block, the start and the length.
    const e4_extent_leaf* none = nullptr;
    static e4_map_request map{};
    // Blocks 100 to 107 lie inside the unwritten extent, which spans 96 to 111. In the
    // e4_ev_unwritten_handle row, start + 4 is the physical block that belongs to logical 100,
    // since 100 - 96 is 4.
    map.logical = 100;
    map.length = 8;
    // Past 32 bits, so a truncated field would print 7 instead of 4294967303.
    map.physical = (1ull << 32) + 7;
    // Shows up as flags 32 in the e4_ev_cluster_reuse row. e4_ev_unwritten_handle is passed its
    // flags as a separate argument, and its row expects that 3, not this value.
    map.flags = 0x20;
    const e4_map_request* m = &map;
    // Values are compared in the width given in the middle of each triple. A negative result is
    // therefore written as its 32-bit pattern: u32(-28) is 0xffffffe4, while the text still has to
    // say ret -28. Where a 16-bit length is followed by a wider field, two padding bytes lie
    // between them, and at the end of a record they count towards its size: in e4_ev_extent_show
    // the length takes 32 and 33, and the record is 36 bytes long.
    const event_row rows[] = {
        {"e4_ev_unwritten_convert", [&] { tracepoint_fire(tracepoint_e4_ev_unwritten_convert, f, m, u); }, 44,
         {{12, 4, 12}, {16, 4, dev}, {20, 4, 100}, {24, 4, 8}, {28, 4, 96}, {32, 4, 16}, {36, 8, start}},
         "e4_ev_unwritten_convert: dev 8,3 ino 12 lblk 100 len 8 ext_lblk 96 ext_len 16 ext_pblk 140744093060591"},
        {"e4_ev_unwritten_convert_fast",
         [&] { tracepoint_fire(tracepoint_e4_ev_unwritten_convert_fast, f, m, u, w); }, 60,
         {{12, 4, 12}, {16, 4, dev}, {20, 4, 100}, {24, 4, 8}, {28, 4, 96}, {32, 4, 16}, {36, 8, start},
          {44, 4, 64}, {48, 4, 32}, {52, 8, start - 32}},
         "e4_ev_unwritten_convert_fast: dev 8,3 ino 12 lblk 100 len 8 first_lblk 96 first_len 16 "
         "first_pblk 140744093060591 second_lblk 64 second_len 32 second_pblk 140744093060559"},
        {"e4_ev_extent_map_begin",
         [&] { tracepoint_fire(tracepoint_e4_ev_extent_map_begin, f, u32(100), u32(8), u32(0x11)); }, 32,
         {{12, 4, 12}, {16, 4, dev}, {20, 4, 100}, {24, 4, 8}, {28, 4, 0x11}},
         "e4_ev_extent_map_begin: dev 8,3 ino 12 lblk 100 len 8 flags 17"},
        {"e4_ev_indirect_map_begin",
         [&] { tracepoint_fire(tracepoint_e4_ev_indirect_map_begin, f, u32(5), u32(1), u32(0)); }, 32,
         {{12, 4, 12}, {16, 4, dev}, {20, 4, 5}, {24, 4, 1}, {28, 4, 0}},
         "e4_ev_indirect_map_begin: dev 8,3 ino 12 lblk 5 len 1 flags 0"},
        {"e4_ev_extent_map_end", [&] { tracepoint_fire(tracepoint_e4_ev_extent_map_end, f, m, s32(8)); }, 40,
         {{12, 4, 12}, {16, 4, dev}, {20, 4, 100}, {24, 8, (1ull << 32) + 7}, {32, 4, 8}, {36, 4, 8}},
         "e4_ev_extent_map_end: dev 8,3 ino 12 lblk 100 pblk 4294967303 len 8 ret 8"},
        {"e4_ev_indirect_map_end", [&] { tracepoint_fire(tracepoint_e4_ev_indirect_map_end, f, m, s32(-28)); }, 40,
         {{12, 4, 12}, {16, 4, dev}, {20, 4, 100}, {24, 8, (1ull << 32) + 7}, {32, 4, 8}, {36, 4, u32(-28)}},
         "e4_ev_indirect_map_end: dev 8,3 ino 12 lblk 100 pblk 4294967303 len 8 ret -28"},
        {"e4_ev_extent_load",
         [&] { tracepoint_fire(tracepoint_e4_ev_extent_load, f, u32(100), u64((1ull << 40) + 5)); }, 32,
         {{12, 4, 12}, {16, 4, dev}, {20, 4, 100}, {24, 8, (1ull << 40) + 5}},
         "e4_ev_extent_load: dev 8,3 ino 12 lblk 100 pblk 1099511627781"},
        {"e4_ev_unwritten_handle",
         [&] { tracepoint_fire(tracepoint_e4_ev_unwritten_handle, f, m, u32(0x3), u32(16), start + 4); }, 52,
         {{12, 4, 12}, {16, 4, dev}, {20, 4, 100}, {24, 8, (1ull << 32) + 7}, {32, 4, 8}, {36, 4, 3},
          {40, 4, 16}, {44, 8, start + 4}},
         "e4_ev_unwritten_handle: dev 8,3 ino 12 lblk 100 pblk 4294967303 len 8 flags 3 allocated 16 "
         "newblk 140744093060595"},
        {"e4_ev_cluster_reuse", [&] { tracepoint_fire(tracepoint_e4_ev_cluster_reuse, s, m, s32(1)); }, 40,
         {{12, 4, dev}, {16, 4, 100}, {20, 8, (1ull << 32) + 7}, {28, 4, 8}, {32, 4, 0x20}, {36, 4, 1}},
         "e4_ev_cluster_reuse: dev 8,3 lblk 100 pblk 4294967303 len 8 flags 32 ret 1"},
        {"e4_ev_extent_cache_put",
         [&] { tracepoint_fire(tracepoint_e4_ev_extent_cache_put, f, u32(96), u32(16), start); }, 36,
         {{12, 4, 12}, {16, 4, dev}, {20, 4, 96}, {24, 4, 16}, {28, 8, start}},
         "e4_ev_extent_cache_put: dev 8,3 ino 12 lblk 96 len 16 pblk 140744093060591"},
        {"e4_ev_extent_cache_lookup",
         [&] { tracepoint_fire(tracepoint_e4_ev_extent_cache_lookup, f, u32(100), s32(0)); }, 28,
         {{12, 4, 12}, {16, 4, dev}, {20, 4, 100}, {24, 4, 0}}, "e4_ev_extent_cache_lookup: dev 8,3 ino 12 lblk 100 ret 0"},
        {"e4_ev_extent_show", [&] { tracepoint_fire(tracepoint_e4_ev_extent_show, f, u); }, 36,
         {{12, 4, 12}, {16, 4, dev}, {20, 4, 96}, {24, 8, start}, {32, 2, 16}},
         "e4_ev_extent_show: dev 8,3 ino 12 lblk 96 pblk 140744093060591 len 16"},
        {"e4_ev_extent_blocks_remove",
         [&] {
             // The range ends on the last block of the extent: 96 + 16 - 1 is 111. In the record
             // the length is at 32, bytes 34 and 35 are padding, and the range starts at 36. The
             // partial value lies past 32 bits to show that all 8 bytes at 44 are kept.
             tracepoint_fire(tracepoint_e4_ev_extent_blocks_remove, f, u, u32(100), u32(111), u64((1ull << 33) + 1));
         },
         52,
         {{12, 4, 12}, {16, 4, dev}, {20, 4, 96}, {24, 8, start}, {32, 2, 16}, {36, 4, 100}, {40, 4, 111},
          {44, 8, (1ull << 33) + 1}},
         "e4_ev_extent_blocks_remove: dev 8,3 ino 12 lblk 96 pblk 140744093060591 len 16 from 100 to 111 "
         "partial 8589934593"},
        {"e4_ev_extent_leaf_remove",
         [&] { tracepoint_fire(tracepoint_e4_ev_extent_leaf_remove, f, u32(100), l, u64(7)); }, 48,
         {{12, 4, 12}, {16, 4, dev}, {20, 4, 100}, {24, 4, 0}, {28, 8, 1ull << 32}, {36, 2, 32768}, {40, 8, 7}},
         "e4_ev_extent_leaf_remove: dev 8,3 ino 12 start 100 lblk 0 pblk 4294967296 len 32768 partial 7"},
        // An empty leaf: no extent to read.
        {"e4_ev_extent_leaf_remove",
         [&] { tracepoint_fire(tracepoint_e4_ev_extent_leaf_remove, f, u32(0), none, u64(0)); }, 48,
         {{20, 4, 0}, {24, 4, 0}, {28, 8, 0}, {36, 2, 0}, {40, 8, 0}},
         "e4_ev_extent_leaf_remove: dev 8,3 ino 12 start 0 lblk 0 pblk 0 len 0 partial 0"},
        {"e4_ev_extent_index_remove",
         [&] { tracepoint_fire(tracepoint_e4_ev_extent_index_remove, f, u64((1ull << 36) + 9)); }, 28,
         {{12, 4, 12}, {16, 4, dev}, {20, 8, (1ull << 36) + 9}},
         "e4_ev_extent_index_remove: dev 8,3 ino 12 pblk 68719476745"},
        {"e4_ev_extent_space_remove",
         [&] { tracepoint_fire(tracepoint_e4_ev_extent_space_remove, f, u32(100), s32(2)); }, 28,
         {{12, 4, 12}, {16, 4, dev}, {20, 4, 100}, {24, 4, 2}}, "e4_ev_extent_space_remove: dev 8,3 ino 12 start 100 depth 2"},
        {"e4_ev_extent_space_removed",
         [&] { tracepoint_fire(tracepoint_e4_ev_extent_space_removed, f, u32(100), s32(2), u32(77), u16(3)); }, 36,
         {{12, 4, 12}, {16, 4, dev}, {20, 4, 100}, {24, 4, 2}, {28, 4, 77}, {32, 2, 3}},
         "e4_ev_extent_space_removed: dev 8,3 ino 12 start 100 depth 2 partial 77 entries 3"},
    };
    // The row with the empty leaf lists no inode or device triple, but its printed line still
    // names both, so they are checked through the text.
    check_event_rows(rows, "ext4");
}

// A class declares its fields in record order, each with its type, width and signedness;
// the removal's actual length is unsigned (it reaches 32768).
TEST_F(ext4_extent_events_test, fields_are_declared_in_record_order) {
    // Type and name are std::string, so two entries compare by their characters and not by
    // address. The defaulted comparison covers all five members, which means a wrong signedness
    // fails just as a wrong offset does.
    struct expect {
        std::string type, name;
        u32 offset, size, is_signed;
        bool operator==(const expect&) const = default;
    };
    // The offsets follow from the widths: pblk takes 28 to 35, len 36 and 37, and partial starts
    // at 40 after two padding bytes. The header's fields are not expected in this list, whose
    // first entry is at 12.
    const std::vector<expect> want = {{"u32", "ino", 12, 4, 0},  {"u32", "dev", 16, 4, 0},
                                      {"u32", "start", 20, 4, 0}, {"u32", "lblk", 24, 4, 0},
                                      {"u64", "pblk", 28, 8, 0},  {"u16", "len", 36, 2, 0},
                                      {"u64", "partial", 40, 8, 0}};
    std::vector<expect> got;
    // Needs only the descriptor: the declared fields are read without enabling or firing the
    // event.
    list_node* head = trace_event_fields(&trace_event_e4_ev_extent_leaf_remove);
    // The list is circular and its head is not a field record. The walk starts at head->prev, the
    // field declared first, and stops on coming back to the head, so an empty list adds nothing
    // and fails the size check below.
    for (list_node* n = head->prev; n != head; n = n->prev) {   // newest first: walk back
        // Gets from the embedded link back to the record that contains it; this works only for
        // nodes other than the head.
        auto* fd = container_of(n, trace_field_record, link);
        got.push_back({fd->type, fd->name, fd->offset, fd->size, fd->is_signed});
    }
    // Must stop the test on a mismatch, because the loop below indexes got by the length of want.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) EXPECT_TRUE(got[i] == want[i]) << want[i].name;
}

}  // namespace
}  // namespace event_testing
}  // namespace kern
