// Splice reads through the page cache on a file-backed fake disk: the slots hold the cache's
// own pages (read in where missing, holes as zeros), cut at the end of the file, and a read at
// or past the end moves nothing.
#include <cstring>

#include "memory/cache/page_cache.h"
#include "memory/cache/truncate.h"
#include "vfs/files/open_file.h"
#include "vfs/pipes/pipe.h"
#include "vfs/pipes/splice.h"
#include "vfs/tests/block_fixture.h"
#include "x86/paging/fixmap.h"

namespace kern {
namespace {

class splice_cache_test : public block_test {
protected:
    scripted_file f;
    open_file in{};
    pipe_record* pipe = nullptr;
    void SetUp() override {
        block_test::SetUp();
        open_image(1 << 20, true);
        fill_image_pattern(image, 1 << 20);
        make_file(f, 12, 3 * 4096 + 100);
        f.blocks = {{0, 10}, {1, 11}, {3, 20}};  // block 2 is a hole
        in.mapping = &f.inode.data;
        in.mode = file_mode_read;
        in.status_flags = file_status_no_atime;
        pipe = pipe_record_alloc(nullptr);
        ASSERT_NE(pipe, nullptr);
        pipe->readers = 1;
    }
    void TearDown() override {
        pipe_record_free(pipe);
        mapping_truncate_from(&f.inode.data, 0);
        block_test::TearDown();
    }
    bool slot_matches(const pipe_buffer_slot& s, u64 disk_offset) {
        auto d = file_bytes(disk_offset, s.length);
        u8* a = static_cast<u8*>(temp_map_atomic(s.page));
        bool same = std::memcmp(a + s.offset, d.data(), s.length) == 0;
        temp_map_atomic_release(a);
        return same;
    }
};

TEST_F(splice_cache_test, cache_pages_go_in_by_reference_and_stop_at_the_end_of_file) {
    s64 pos = 100;
    EXPECT_EQ(splice_page_cache_read(&in, &pos, pipe, 5 * 4096, splice_flag_nonblock), 3 * 4096);
    EXPECT_EQ(pos, 3 * 4096 + 100);
    ASSERT_EQ(pipe->used, 4u);
    const pipe_buffer_slot* s = pipe->slots;
    struct row {
        u32 offset, length;
    } rows[] = {{100, 3996}, {0, 4096}, {0, 4096}, {0, 100}};
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(s[i].offset, rows[i].offset) << i;
        EXPECT_EQ(s[i].length, rows[i].length) << i;
        page_record* cached = page_cache_find(&f.inode.data, i);
        EXPECT_EQ(s[i].page, cached) << "slot " << i << " is not the cache's page";
        if (cached)
            page_ref_drop(cached);
        EXPECT_EQ(s[i].ops->confirm(pipe, const_cast<pipe_buffer_slot*>(&s[i])), 0);
        EXPECT_NE(s[i].ops->steal(pipe, const_cast<pipe_buffer_slot*>(&s[i])), 0) << "a cache page was given away";
    }
    EXPECT_TRUE(slot_matches(s[0], 10 * 4096 + 100));
    EXPECT_TRUE(slot_matches(s[1], 11 * 4096));
    u8* hole = static_cast<u8*>(temp_map_atomic(s[2].page));
    u32 nonzero = 0;
    for (u32 i = 0; i < 4096; ++i)
        nonzero += hole[i] != 0;
    temp_map_atomic_release(hole);
    EXPECT_EQ(nonzero, 0u);
    EXPECT_TRUE(slot_matches(s[3], 20 * 4096));
    // At and past the end nothing moves.
    for (s64 at : {s64(3 * 4096 + 100), s64(1 << 20)}) {
        pos = at;
        EXPECT_EQ(splice_page_cache_read(&in, &pos, pipe, 4096, splice_flag_nonblock), 0);
        EXPECT_EQ(pos, at);
    }
    // A full pipe takes none.
    pipe->used = pipe->count;
    pos = 0;
    EXPECT_EQ(splice_page_cache_read(&in, &pos, pipe, 4096, splice_flag_nonblock), -11);
    pipe->used = 4;
}

}  // namespace
}  // namespace kern
