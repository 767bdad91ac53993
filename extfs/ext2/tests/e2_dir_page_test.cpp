// Directory pages: the check of every entry, and the in-page name operations (room for a
// name, splitting, deletion, the dots chunk, the emptiness test).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "extfs/ext2/e2_block_map.h"
#include "extfs/ext2/e2_dir_page.h"
#include "extfs/ext2/e2_disk_check.h"

namespace kern {
namespace {

// Aligned so that directory entries can be read and written in place as structures.
struct page_buf {
    alignas(8) u8 bytes[4096];
};

// Chunks of `chunk` bytes, each a "." / ".." pair or one empty entry.
page_buf dots_page(u32 chunk) {
    // Zeroed first, so the unused bytes are the same in each test. With 1024-byte chunks "." takes
    // bytes 0 to 11 and ".." the rest of chunk 0, 1012 bytes.
    page_buf p{};
    e2_dir_dots_fill(p.bytes, chunk, 12, 2, true);
    for (u32 o = chunk; o < 4096; o += chunk) {
        auto* e = e2_dir_entry_at(p.bytes, o);
        e->inode = 0;
        e->rec_len = u16(chunk);
    }
    return p;
}

// Returns 0 or a negative error cast to u32, so callers compare with values such as u32(-enospc).
// The page is unchanged by this helper's own placing step when the search fails.
u32 add(page_buf& p, u32 chunk, const std::string& name, u32 ino, u32 dir_end = 4096) {
    u32 off = 0, rec = 0;
    int r = e2_dir_page_add_slot(p.bytes, 4096, dir_end, chunk, name.data(), u32(name.size()), &off, &rec);
    if (r)
        return u32(r);
    e2_dir_entry_place(p.bytes, off, name.data(), u32(name.size()), ino, ext_ft_regular);
    return 0;
}

TEST(e2_dir_page, check_finds_each_kind_of_damage) {
    struct damage {
        const char* what;
        void (*hurt)(page_buf&);
        u32 limit;
        e2_dir_defect_kind kind;
    };
    // The numbers behind the cases: a record needs at least 12 bytes and a multiple of 4; a 9-byte
    // name needs 8 + 9 rounded up to 20, more than the 12 of "."; 12 + 1024 passes the chunk's end
    // at 1024; inode 5000 is above the count of 4096.
    const damage cases[] = {
        {"good page", [](page_buf&) {}, 4096, e2_dir_ok},
        {"limit 0 passes", [](page_buf& p) { p.bytes[4] = 0; p.bytes[5] = 0; }, 0, e2_dir_ok},
        {"limit not whole chunks", [](page_buf&) {}, 1000, e2_dir_bad_size},
        {"short record", [](page_buf& p) { e2_dir_entry_at(p.bytes, 12)->rec_len = 8; }, 4096, e2_dir_short_rec},
        {"unaligned record", [](page_buf& p) { e2_dir_entry_at(p.bytes, 0)->rec_len = 14; }, 4096, e2_dir_unaligned_rec},
        {"record too small for its name", [](page_buf& p) { e2_dir_entry_at(p.bytes, 0)->name_len = 9; }, 4096,
         e2_dir_rec_too_small},
        {"across a chunk", [](page_buf& p) { e2_dir_entry_at(p.bytes, 12)->rec_len = 1024; }, 4096, e2_dir_crosses_chunk},
        {"inode past the count", [](page_buf& p) { e2_dir_entry_at(p.bytes, 12)->inode = 5000; }, 4096, e2_dir_bad_inode},
        // The last entry ends 4 bytes before the page's end.
        {"last entry short of the page end", [](page_buf& p) { e2_dir_entry_at(p.bytes, 3072)->rec_len = 1020; }, 4096,
         e2_dir_spans_page},
    };
    for (const damage& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh page for each case, so that one damage cannot hide another.
        page_buf p = dots_page(1024);
        c.hurt(p);
        e2_dir_defect d;
        bool ok = e2_dir_page_check(p.bytes, c.limit, 1024, 4096, &d);
        EXPECT_EQ(ok, c.kind == e2_dir_ok);
        EXPECT_EQ(d.kind, c.kind);
    }
    // The report's numbers: the entry's own.
    page_buf p = dots_page(4096);
    // In a single 4096-byte chunk ".." runs from 12 to the end, hence the length 4084 expected
    // below.
    e2_dir_entry_at(p.bytes, 12)->inode = 777777;
    e2_dir_defect d;
    EXPECT_FALSE(e2_dir_page_check(p.bytes, 4096, 4096, 1000, &d));
    EXPECT_EQ(d.offset, 12u);
    EXPECT_EQ(d.inode, 777777u);
    EXPECT_EQ(d.rec_len, 4096u - 12);
    EXPECT_EQ(d.name_len, 2u);
}

TEST(e2_dir_page, adding_splits_slack_and_fills_chunks_then_reports_full) {
    page_buf p = dots_page(1024);
    EXPECT_EQ(add(p, 1024, "a", 20), 0u);
    // "a" took the slack after "..", which kept its minimal length.
    EXPECT_EQ(e2_dir_entry_at(p.bytes, 12)->rec_len, 12);
    // The slack was 1012 bytes less the 12 that ".." needs, and "a" gets the whole 1000, not just
    // its own 12.
    EXPECT_EQ(e2_dir_entry_at(p.bytes, 24)->rec_len, 1024 - 24);
    // A duplicate is refused even though there is plenty of room.
    EXPECT_EQ(add(p, 1024, "a", 21), u32(-eexist));
    // A 255-byte name needs 264 bytes: three fit in the rest of chunk 0 ... and the other
    // chunks take theirs.
    u32 n = 0;
    // These names have 251 or 252 bytes and take 260 each. Chunk 0 has 988 bytes left after the
    // dots and "a", room for three; each other chunk also holds three and keeps 244 bytes over.
    while (add(p, 1024, std::string(250, 'x') + std::to_string(n), 100 + n) == 0)
        ++n;
    // Needs 264 bytes, and the largest gap left is 244.
    EXPECT_EQ(add(p, 1024, std::string(255, 'y'), 1), u32(-enospc));
    EXPECT_EQ(n, 3u + 3 * 3);
    e2_dir_defect d;
    EXPECT_TRUE(e2_dir_page_check(p.bytes, 4096, 1024, 4096, &d)) << d.kind;
    u32 off = 0;
    // The twelfth name ends in "11", is 252 bytes long and got inode 100 + 11.
    EXPECT_EQ(e2_dir_page_find(p.bytes, 4096, (std::string(250, 'x') + "11").c_str(), 252, &off), 1);
    EXPECT_EQ(e2_dir_entry_at(p.bytes, off)->inode, 111u);
    EXPECT_EQ(e2_dir_page_find(p.bytes, 4096, "b", 1, &off), 0);

    // The directory ends inside the page: a new chunk starts there.
    page_buf q = dots_page(1024);
    u32 slot = 0, rec = 0;
    u32 placed = 0;
    for (;; ++placed) {
        std::string name = "entry" + std::to_string(placed);
        // The third argument says the directory ends at 1024, although the page has 4096 bytes.
        ASSERT_EQ(e2_dir_page_add_slot(q.bytes, 4096, 1024, 1024, name.data(), u32(name.size()), &slot, &rec), 0);
        // Leaves before placing, so slot and rec still describe the new chunk for the checks
        // below.
        if (slot >= 1024)
            break;
        e2_dir_entry_place(q.bytes, slot, name.data(), u32(name.size()), 50 + placed, ext_ft_regular);
    }
    // Each name takes 16 bytes: 62 fit in the 1000 after the dots, and the last 8 bytes are too
    // few.
    EXPECT_EQ(placed, (1024u - 24) / 16);
    EXPECT_EQ(slot, 1024u);
    EXPECT_EQ(rec, 1024u);
    // A zero record length on the way is damage, not an end.
    e2_dir_entry_at(q.bytes, 12)->rec_len = 0;
    EXPECT_EQ(e2_dir_page_add_slot(q.bytes, 4096, 4096, 1024, "new", 3, &slot, &rec), -eio);
    EXPECT_EQ(e2_dir_page_find(q.bytes, 4096, "new", 3, &slot), -eio);
}

TEST(e2_dir_page, a_damaged_live_entry_without_a_name_keeps_a_valid_record_when_split) {
    // Found by the fuzzer: an empty name "needs" 8 bytes, less than any valid record.
    page_buf p = dots_page(1024);
    auto* e = e2_dir_entry_at(p.bytes, 12);
    // ".." stays live with inode 2 but now has no name, so its computed need is below the 12-byte
    // minimum.
    e->name_len = 0;
    ASSERT_EQ(add(p, 1024, "abcdefgh", 30), 0u);
    EXPECT_EQ(e->rec_len, 12);
    e2_dir_defect d;
    EXPECT_TRUE(e2_dir_page_check(p.bytes, 4096, 1024, 4096, &d)) << d.kind;
}

TEST(e2_dir_page, deleting_merges_into_the_previous_entry_or_clears_the_first) {
    page_buf p = dots_page(1024);
    ASSERT_EQ(add(p, 1024, "one", 30), 0u);
    ASSERT_EQ(add(p, 1024, "two", 31), 0u);
    u32 off = 0, from = 0, to = 0;
    ASSERT_EQ(e2_dir_page_find(p.bytes, 4096, "one", 3, &off), 1);
    // "one" sits at 24 and "two" at 36, so the range runs from ".." at 12 to 36.
    ASSERT_EQ(e2_dir_delete_range(p.bytes, 1024, off, &from, &to), 0);
    EXPECT_EQ(from, 12u);  // from ".."
    EXPECT_EQ(to, off + 12);
    e2_dir_entry_remove(p.bytes, from, off, to);
    // 12 of its own plus the 12 of "one": the walk now steps from 12 straight to "two" at 36.
    EXPECT_EQ(e2_dir_entry_at(p.bytes, 12)->rec_len, 24);
    EXPECT_EQ(e2_dir_page_find(p.bytes, 4096, "one", 3, &off), 0);
    EXPECT_EQ(e2_dir_page_find(p.bytes, 4096, "two", 3, &off), 1);
    // The first entry of a chunk keeps its length with inode 0.
    page_buf q = dots_page(1024);
    ASSERT_EQ(add(q, 1024, "first", 40), 0u);  // goes into chunk 0's slack
    // Turned into a live entry by hand, because add would have used the slack of chunk 0 first.
    auto* e1 = e2_dir_entry_at(q.bytes, 1024);
    e1->inode = 41;
    e1->name_len = 4;
    std::memcpy(e1->name, "next", 4);
    ASSERT_EQ(e2_dir_page_find(q.bytes, 4096, "next", 4, &off), 1);
    ASSERT_EQ(e2_dir_delete_range(q.bytes, 1024, off, &from, &to), 0);
    // With no earlier entry in the chunk, from is the entry itself and there is nothing to merge
    // into.
    EXPECT_EQ(from, 1024u);
    e2_dir_entry_remove(q.bytes, from, off, to);
    EXPECT_EQ(e1->inode, 0u);
    EXPECT_EQ(e1->rec_len, 1024);
    // A chain that jumps over the entry is damage.
    e2_dir_entry_at(q.bytes, 0)->rec_len = 36;
    EXPECT_EQ(e2_dir_delete_range(q.bytes, 1024, 24, &from, &to), -eio);
}

TEST(e2_dir_page, emptiness_and_revalidated_offsets) {
    page_buf p = dots_page(1024);
    EXPECT_EQ(e2_dir_page_only_dots(p.bytes, 4096, 12), 1);
    EXPECT_EQ(e2_dir_page_only_dots(p.bytes, 4096, 13), 0);  // "." naming another inode
    // Starts with a dot and has two bytes like "..", so a test of the length or the first byte
    // alone would be fooled.
    ASSERT_EQ(add(p, 1024, ".x", 30), 0u);
    EXPECT_EQ(e2_dir_page_only_dots(p.bytes, 4096, 12), 0);
    page_buf q = dots_page(1024);
    ASSERT_EQ(add(q, 1024, "...", 30), 0u);
    EXPECT_EQ(e2_dir_page_only_dots(q.bytes, 4096, 12), 0);
    // A walk could not move past a zero length, so it is reported as an error and not as empty or
    // full.
    e2_dir_entry_at(q.bytes, 12)->rec_len = 0;
    EXPECT_EQ(e2_dir_page_only_dots(q.bytes, 4096, 12), -eio);
    // A position inside an entry moves to the next entry's start.
    page_buf r = dots_page(1024);
    // The walk begins at the start of the chunk and stops at the first entry at or after the
    // position: 0, then 12.
    EXPECT_EQ(e2_dir_offset_revalidate(r.bytes, 5, 1024), 12u);
    EXPECT_EQ(e2_dir_offset_revalidate(r.bytes, 12, 1024), 12u);
    // Chunk 1 is one entry from 1024 to 2048, so the next start is the following chunk.
    EXPECT_EQ(e2_dir_offset_revalidate(r.bytes, 1030, 1024), 2048u);
}

TEST(e2_block_map, paths_at_the_level_boundaries) {
    struct path_case {
        u32 bits;
        s64 block;
        u32 depth;
        std::vector<u32> offsets;
        u32 boundary;
    };
    // Pointers in a 1024-byte block. As u64 it keeps the sums wide; the first block past the tree
    // is 12 + 256 + 65536 + 16777216 = 16843020.
    const u64 a = 256;
    const path_case cases[] = {
        {10, 0, 1, {0}, 11},
        {10, 4, 1, {4}, 7},
        {10, 11, 1, {11}, 0},
        {10, 12, 2, {12, 0}, 255},
        {10, 12 + 255, 2, {12, 255}, 0},
        {10, 12 + 256, 3, {13, 0, 0}, 255},
        {10, s64(12 + a + a * a - 1), 3, {13, 255, 255}, 0},
        {10, s64(12 + a + a * a), 4, {14, 0, 0, 0}, 255},
        {10, s64(12 + a + a * a + a * a * a - 1), 4, {14, 255, 255, 255}, 0},
        {10, s64(12 + a + a * a + a * a * a), 0, {}, 0},
        {10, -1, 0, {}, 0},
        {12, 12 + 1024 + 5, 3, {13, 0, 5}, 1018},
    };
    // boundary counts the blocks that follow in the same run of slots: block 4 has 7 more direct
    // ones, and slot 5 of 1024 has 1018 behind it.
    for (const path_case& c : cases) {
        SCOPED_TRACE(c.block);
        u32 off[4] = {};
        u32 boundary = 99;
        u32 d = e2_block_path_compute_bits(c.bits, c.block, off, &boundary);
        // Depth 0 means that no path exists, as for a negative block or one past the
        // triple-indirect range; boundary is then not checked.
        EXPECT_EQ(d, c.depth);
        EXPECT_EQ(std::vector<u32>(off, off + d), c.offsets);
        if (d) {
            EXPECT_EQ(boundary, c.boundary);
        }
    }
}

}  // namespace
}  // namespace kern
