// Ordered write-out of a file's dirty pages: pages wholly inside the file with every block
// mapped go out a run at a time, the rest page by page, judged by the device's write log,
// the pages' state after the pass, e2fsck -fn and debugfs's view of the bytes.
#include "extfs/ext3/tests/e3_fixture.h"
#include "vfs/block/block_buffer.h"

namespace kern {
namespace {

using e3_write_out = e3_test;

std::string pattern(size_t n, u32 salt) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i)
        s[i] = char('A' + (i * 5 + salt + i / 4096) % 26);
    return s;
}

// 40 whole pages and a tail page; a buffer of page 5 is held by someone else while a pass that
// does not wait runs: that page stays dirty, the pages on either side go out in order (the run
// before it, the run after it with the tail page, each one device write), and the next pass
// writes page 5. Run again with the whole file written at once by a waiting pass.
TEST_F(e3_write_out, mapped_pages_go_out_in_runs_and_a_held_buffer_keeps_its_page_dirty) {
    constexpr u32 pages = 40, tail = 100;
    const std::string old_bytes = pattern(pages * page_size + tail, 1);
    (void)std::system(("rm -rf " + s.tree + " && mkdir -p " + s.tree).c_str());
    write_host_file(s.tree + "/f", old_bytes);
    ASSERT_TRUE(s.make("-t ext3 -b 4096", 32768, true));
    u32 ino = ino_of("/f");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round ? "waiting pass" : "pass with a held buffer");
        ASSERT_EQ(mount3("data=ordered"), 0) << e2_log_text;
        inode_record* i = iget(ino);
        ASSERT_NE(i, nullptr);
        const std::string want = pattern(old_bytes.size(), 7 + round);
        ASSERT_EQ(write(i, 0, want), 0);
        file_mapping_record* mp = &i->data;
        std::vector<u64> blocks;
        for (u32 b = 0; b <= pages; ++b)
            blocks.push_back(mp->ops->block_map(mp, b));
        page_record* held_page = page_cache_find(mp, 5);
        ASSERT_NE(held_page, nullptr);
        block_buffer* held = page_first_buffer(held_page);
        if (round == 0)
            buffer_lock(held);
        disk->log.clear();
        EXPECT_EQ(mapping_writeout_control(mp, 0, 0x7fffffffffffffffll, round ? writeout_all : writeout_none), 0);
        EXPECT_EQ(mapping_wait_writeback(mp), 0);
        for (u32 p = 0; p <= pages; ++p) {
            page_record* pg = page_cache_find(mp, p);
            ASSERT_NE(pg, nullptr) << p;
            bool stays = round == 0 && p == 5;
            EXPECT_EQ(page_flag_test(pg, pg_dirty), stays) << p;
            EXPECT_FALSE(page_flag_test(pg, pg_writeback)) << p;
            page_ref_drop(pg);
        }
        // The file's data writes: which blocks, and in how many requests.
        std::vector<bool> written(blocks.size());
        u32 requests = 0;
        for (const file_block_log_entry& e : disk->log) {
            if (e.kind != file_block_log_entry::write)
                continue;
            bool ours = false;
            for (u64 sec = e.sector; sec < e.sector + e.sectors; sec += 8)
                for (size_t k = 0; k < blocks.size(); ++k)
                    if (blocks[k] == sec / 8) {
                        written[k] = true;
                        ours = true;
                    }
            requests += ours;
        }
        for (size_t k = 0; k < blocks.size(); ++k)
            EXPECT_EQ(written[k], !(round == 0 && k == 5)) << k;
        // One request a stretch of neighbouring blocks written (the tail page joins the run
        // before it): the file's pages went out in order.
        u32 stretches = 0;
        for (size_t k = 0; k < blocks.size(); ++k)
            if (written[k] && (k == 0 || !written[k - 1] || blocks[k] != blocks[k - 1] + 1))
                ++stretches;
        EXPECT_EQ(requests, stretches);
        if (round == 0) {
            EXPECT_TRUE(bb_test(held, bb_dirty));
            buffer_unlock(held);
        }
        page_ref_drop(held_page);
        inode_put(i);
        sync_all();
        finish3();
        std::string out;
        EXPECT_EQ(s.fsck(&out), 0) << out;
        EXPECT_EQ(s.debugfs("cat /f"), want);
    }
}

}  // namespace
}  // namespace kern
