// ext3 files written, extended and truncated through their page operations in each data
// mode, judged by e2fsck -fn and by debugfs's view of the bytes and block maps after the
// unmount; paths through every level of the block map; truncation to every level; orphans;
// ordered write-out against the device's write log.
#include "extfs/ext3/tests/e3_fixture.h"
#include "vfs/block/block_buffer.h"

// An EXPECT under an unbraced if is meant as it reads.
#pragma GCC diagnostic ignored "-Wdangling-else"

namespace kern {
namespace {

struct e3_files : e3_test {
    // Lets /f go, syncs and unmounts, then the host's tools must find a clean volume and `want` in /f.
    void put_sync_check_f(inode_record* i, const std::string& want) {
        inode_put(i);
        sync_all();
        finish3();
        std::string out;
        EXPECT_EQ(s.fsck(&out), 0) << out;
        EXPECT_EQ(s.debugfs("cat /f"), want);
    }
};

std::string pattern(size_t n, u32 salt) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i)
        s[i] = char('a' + (i * 7 + salt + i / 1024) % 26);
    return s;
}

struct mode_case {
    const char* mkfs;
    const char* options;
};

TEST_F(e3_files, write_extend_truncate_in_each_mode_leaves_a_clean_volume) {
    const mode_case modes[] = {
        {"-t ext3 -b 1024", "data=ordered"}, {"-t ext3 -b 1024", "data=writeback"},
        {"-t ext3 -b 1024", "data=journal"}, {"-t ext3 -b 4096 -I 256", "data=ordered"},
        {"-t ext3 -b 4096", "data=journal"},
    };
    for (const mode_case& mc : modes) {
        SCOPED_TRACE(std::string(mc.mkfs) + " " + mc.options);
        umount3();
        close_device();
        (void)std::system(("rm -rf " + s.tree + " && mkdir -p " + s.tree).c_str());
        write_host_file(s.tree + "/small", "tiny");
        write_host_file(s.tree + "/grow", pattern(5000, 1));
        write_host_file(s.tree + "/shrink", pattern(400 * 1024, 2));
        write_host_file(s.tree + "/empty", "");
        ASSERT_TRUE(s.make(mc.mkfs, 32768, true));
        u32 small = ino_of("/small"), grow = ino_of("/grow"), shrink = ino_of("/shrink"), empty = ino_of("/empty");
        ASSERT_EQ(mount3(mc.options), 0) << e2_log_text;
        std::string grow_want = pattern(5000, 1), shrink_want = pattern(400 * 1024, 2);
        {
            inode_record* i = iget(small);
            ASSERT_NE(i, nullptr);
            EXPECT_EQ(read(i), "tiny");
            ASSERT_EQ(write(i, 2, "NY and more"), 0);
            inode_put(i);
        }
        {
            // Extend across the single and into the double indirect range (1 KB blocks).
            inode_record* i = iget(grow);
            ASSERT_NE(i, nullptr);
            std::string more = pattern(300 * 1024, 3);
            ASSERT_EQ(write(i, 4000, more), 0);
            grow_want = grow_want.substr(0, 4000) + more;
            EXPECT_EQ(read(i), grow_want);
            inode_put(i);
        }
        {
            // Cut into the single indirect range, then into the direct blocks.
            inode_record* i = iget(shrink);
            ASSERT_NE(i, nullptr);
            ASSERT_EQ(truncate(i, 100 * 1024 + 17), 0);
            ASSERT_EQ(truncate(i, 5 * 1024 + 3), 0);
            shrink_want = shrink_want.substr(0, 5 * 1024 + 3);
            EXPECT_EQ(read(i), shrink_want);
            inode_put(i);
        }
        {
            // A hole, then data far out: through the triple indirect block (1 KB blocks),
            // cut back so that whole subtrees go, then data in the double indirect range.
            inode_record* i = iget(empty);
            ASSERT_NE(i, nullptr);
            ASSERT_EQ(write(i, s64(70) << 20, "deep"), 0);
            ASSERT_EQ(truncate(i, 0), 0);
            ASSERT_EQ(write(i, 3 << 20, "far"), 0);
            // Filling a hole inside the size allocates without raising the size: the block
            // count still reaches the inode on disk.
            ASSERT_EQ(write(i, 1 << 20, "mid"), 0);
            inode_put(i);
        }
        sync_all();
        finish3();
        std::string out;
        EXPECT_EQ(s.fsck(&out), 0) << out;
        EXPECT_EQ(s.debugfs("cat /small"), "tiNY and more");
        EXPECT_EQ(s.debugfs("cat /grow"), grow_want);
        EXPECT_EQ(s.debugfs("cat /shrink"), shrink_want);
        std::string far = s.debugfs("cat /empty");
        EXPECT_EQ(far.size(), size_t((3 << 20) + 3));
        EXPECT_EQ(far.substr(far.size() - 3), "far");
        EXPECT_EQ(far.substr(1 << 20, 3), "mid");
    }
}

// Entries on the journal's checkpoint lists whose buffers are already home (clean).
u32 checkpoint_entries_home(journal1_journal* j) {
    u32 n = 0;
    spinlock_acquire(&j->list_lock);
    if (journal1_transaction* first = j->checkpoint_ring) {
        journal1_transaction* tr = first;
        do {
            if (journal1_buffer_tracker* head = tr->checkpoint_list) {
                journal1_buffer_tracker* t = head;
                do {
                    n += !bb_test(t->buffer, bb_dirty) && !bb_test(t->buffer, bb_locked);
                    t = t->checkpoint_next;
                } while (t != head);
            }
            tr = tr->checkpoint_next;
        } while (tr != first);
    }
    spinlock_release(&j->list_lock);
    return n;
}

// Truncating a journalled file whose logged blocks are home already takes them off the
// checkpoint lists at once (the pages' buffers go with the pages); the volume stays clean and
// a later write and a crash-free unmount read back.
TEST_F(e3_files, truncating_journalled_blocks_already_home_drops_their_checkpoint_entries) {
    (void)std::system(("mkdir -p " + s.tree + " && touch " + s.tree + "/f").c_str());
    ASSERT_TRUE(s.make("-t ext3 -b 4096", 32768, true));
    ASSERT_EQ(mount3("data=journal"), 0) << e2_log_text;
    inode_record* i = iget(ino_of("/f"));  // debugfs reads the image beside the mount
    ASSERT_NE(i, nullptr);
    ASSERT_EQ(write(i, 0, pattern(64 * page_size, 5)), 0);
    sync_all();  // logged
    sync_all();  // and written home
    u32 before = checkpoint_entries_home(fs3->journal);
    EXPECT_GE(before, 64u);
    ASSERT_EQ(truncate(i, 3 * page_size + 100), 0);
    EXPECT_LE(checkpoint_entries_home(fs3->journal), before - 60);
    std::string want = pattern(64 * page_size, 5).substr(0, 3 * page_size + 100) + pattern(5000, 6);
    ASSERT_EQ(write(i, 3 * page_size + 100, pattern(5000, 6)), 0);
    EXPECT_EQ(read(i), want);
    put_sync_check_f(i, want);
}

// Stores through a mapping past a file's end, in its last page, then a write-out in each data
// mode (a page dirtied through a mapping goes whole to the log in journalled mode): nothing
// past the size reaches the disk, no block is placed past it, and once the size grows on the
// volume those bytes read as zeros.
TEST_F(e3_files, a_written_out_last_page_keeps_what_a_mapping_stored_past_the_end_off_the_disk) {
    const mode_case modes[] = {
        {"-t ext3 -b 1024", "data=journal"},
        {"-t ext3 -b 4096", "data=journal"},
        {"-t ext3 -b 1024", "data=ordered"},
    };
    for (const mode_case& mc : modes) {
        SCOPED_TRACE(std::string(mc.mkfs) + " " + mc.options);
        umount3();
        close_device();
        (void)std::system(("rm -rf " + s.tree + " && mkdir -p " + s.tree).c_str());
        write_host_file(s.tree + "/f", "tiny");
        ASSERT_TRUE(s.make(mc.mkfs, 8192, true));
        u32 ino = ino_of("/f");
        ASSERT_EQ(mount3(mc.options), 0) << e2_log_text;
        inode_record* i = iget(ino);
        ASSERT_NE(i, nullptr);
        EXPECT_EQ(read(i), "tiny");
        page_record* p = page_cache_find(&i->data, 0);
        ASSERT_NE(p, nullptr);
        memset(static_cast<char*>(page_address(p)) + 200, 'X', 50);
        memset(static_cast<char*>(page_address(p)) + 1500, 'Y', 50);
        page_mark_dirty(p);  // as the fault path does for a store through a shared mapping
        page_ref_drop(p);
        inode_put(i);
        sync_all();
        finish3();
        std::string out;
        EXPECT_EQ(s.fsck(&out), 0) << out;
        EXPECT_EQ(s.debugfs("cat /f"), "tiny");
        ASSERT_EQ(std::system(("debugfs -w -R 'sif /f size 4096' " + s.image + " >/dev/null 2>&1").c_str()), 0);
        std::string grown = s.debugfs("cat /f");
        EXPECT_EQ(grown.size(), 4096u);
        EXPECT_EQ(grown.find_first_not_of('\0', 4), std::string::npos) << "stored past the end at "
                                                                        << grown.find_first_not_of('\0', 4);
    }
}

TEST_F(e3_files, page_credits_by_block_size_and_mode) {
    struct {
        const char* mkfs;
        const char* options;
        s32 credits;
    } cases[] = {
        {"-t ext3 -b 4096", "data=ordered", 13},
        {"-t ext3 -b 4096", "data=journal", 14},
        {"-t ext3 -b 1024", "data=writeback", 19},
        {"-t ext3 -b 1024", "data=journal", 23},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.mkfs) + " " + c.options);
        umount3();
        close_device();
        (void)std::system(("rm -rf " + s.tree + " && mkdir -p " + s.tree).c_str());
        write_host_file(s.tree + "/f", "x");
        ASSERT_TRUE(s.make(c.mkfs, 8192, true));
        u32 f = ino_of("/f");
        ASSERT_EQ(mount3(c.options), 0);
        inode_record* i = iget(f);
        ASSERT_NE(i, nullptr);
        EXPECT_EQ(e3_page_credits(i), c.credits);
        inode_put(i);
        // Directories always journal their blocks.
        i = iget(ext_root_inode);
        ASSERT_NE(i, nullptr);
        EXPECT_EQ(e3_page_credits(i), c.mkfs[strlen(c.mkfs) - 1] == '6' ? 14 : 23);
        inode_put(i);
        finish3();
    }
}

// Ordered write-out: 40 whole pages and a tail page; a buffer of page 5 is held by someone else while a pass that
// does not wait runs: that page stays dirty, the pages on either side go out in order (the run
// before it, the run after it with the tail page, each one device write), and the next pass
// writes page 5. Run again with the whole file written at once by a waiting pass.
TEST_F(e3_files, ordered_write_out_sends_mapped_pages_in_runs_and_a_held_buffer_keeps_its_page_dirty) {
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
        put_sync_check_f(i, want);
    }
}

}  // namespace
}  // namespace kern
