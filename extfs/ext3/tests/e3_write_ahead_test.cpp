// A write of many whole pages maps the blocks of its following pages along with its first.
// Those blocks lie past the size until their pages are written: a crash between commits must
// give them back (e2fsck finds a clean volume), a write that stops short must not leave them
// where a later size or write would show what they held before, and no cut ever shows the
// bytes the volume's free blocks held before (the image is pre-filled with a marker).
#include "extfs/ext3/tests/e3_fixture.h"
#include "memory/cache/file_io.h"
#include "vfs/files/open_file.h"

namespace kern {
namespace {

using e3_write_ahead = e3_test;

constexpr char marker = 'M';

std::string pattern(size_t n, u32 salt) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i)
        s[i] = char('a' + (i * 7 + salt + i / 4096) % 26);
    return s;
}

// Makes a volume whose free blocks hold the marker, with one empty file /f.
void make_marked(ext_scratch& s, const std::string& block_option, u64 blocks) {
    (void)std::system(("rm -rf " + s.tree + " && mkdir -p " + s.tree + " && touch " + s.tree + "/f").c_str());
    bool big = block_option == "-b 4096";
    u64 bytes = blocks * (big ? 4096 : 1024);
    ASSERT_EQ(std::system(("head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' '" + marker + "' > " + s.image).c_str()), 0);
    ASSERT_TRUE(s.make("-t ext3 -E nodiscard " + block_option + (big ? " -J size=4" : " -J size=1"), blocks, true));
}

// Begins and ends whole pages as the buffered write loop does, telling each page how many
// whole pages follow it in this call as if the call were `pages_claimed` pages long; stops
// after the data. `between(k)` runs after page k ends (no handle open there).
template <typename F>
int write_pages(inode_record* inode, s64 pos, const std::string& data, u32 pages_claimed, F between) {
    file_mapping_record* mp = &inode->data;
    for (u32 k = 0; size_t(k) * page_size < data.size(); ++k) {
        s64 at = pos + s64(k) * page_size;
        u32 ahead = pages_claimed > k + 1 ? pages_claimed - k - 1 : 0;
        page_record* page = nullptr;
        void* priv = nullptr;
        if (int err = mp->ops->write_begin(nullptr, mp, at, page_size, ahead << write_begin_ahead_shift, &page, &priv))
            return err;
        memcpy(page_address(page), data.data() + size_t(k) * page_size, page_size);
        int n = mp->ops->write_end(nullptr, mp, at, page_size, page_size, page, priv);
        if (n != int(page_size))
            return n < 0 ? n : -eio;
        between(k);
    }
    return 0;
}

// Every cut of a 40-page write whose transactions commit twice in the middle of it: replayed
// by e2fsck, the volume is clean, and the file holds a prefix of what was written, never the
// marker. Ordered and journalled data, 1 KB blocks (four blocks a page) and 4 KB.
TEST_F(e3_write_ahead, every_cut_of_a_long_write_recovers_clean_without_old_bytes) {
    for (const char* mode : {"data=ordered", "data=journal"})
        for (const char* blocks : {"-b 1024", "-b 4096"}) {
            SCOPED_TRACE(std::string(mode) + " " + blocks);
            umount3();
            close_device();
            make_marked(s, blocks, std::string(blocks) == "-b 4096" ? 4096 : 16384);
            u32 f = ino_of("/f");
            std::string base = s.dir + "/base.img", work = s.dir + "/cut.img";
            ASSERT_EQ(std::system(("cp --sparse=always " + s.image + " " + base).c_str()), 0);
            open_device();
            disk->keep_data = true;
            ASSERT_EQ(mount3(mode), 0) << e2_log_text;
            std::string want = pattern(40 * page_size, 1);
            inode_record* i = iget(f);
            ASSERT_NE(i, nullptr);
            ASSERT_EQ(write_pages(i, 0, want, 40,
                                  [&](u32 k) {
                                      if (k == 9 || k == 24) {
                                          ASSERT_EQ(e3_commit_force(m->sb), 0);
                                      }
                                  }),
                      0);
            EXPECT_EQ(read(i), want);
            inode_put(i);
            sync_all();
            umount3();
            std::vector<file_block_log_entry> log = disk->log;
            close_device();
            for (size_t k : log_cut_points(log.size(), 120)) {
                SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(log.size()) + " writes");
                std::string out;
                int st = fsck_after_cut(base, work, log, k, &out);
                EXPECT_EQ(st, 0) << out;
                std::string got = shell_output("debugfs -R 'cat <" + std::to_string(f) + ">' " + work + " 2>/dev/null");
                EXPECT_EQ(got, want.substr(0, got.size()));
                if (st != 0 || got != want.substr(0, got.size()))
                    break;
            }
            std::string out;
            EXPECT_EQ(s.fsck(&out), 0) << out;
            EXPECT_EQ(s.debugfs("cat /f"), want);
        }
}

// A write that claimed 8 pages and stopped after 2, then what comes next: the six blocks it
// mapped ahead never show their old bytes, and the volume ends clean with them given back.
TEST_F(e3_write_ahead, a_write_stopped_short_gives_its_blocks_mapped_ahead_back) {
    struct follow_up {
        const char* name;
        s64 size_after;  // the file's size once the follow-up ran
    };
    const follow_up cases[] = {
        {"the size raised over them", 8 * page_size},
        {"a write further on", 5 * page_size + 110},
        {"nothing before the inode goes", 2 * page_size},
        {"an fsync", 2 * page_size},
    };
    for (const follow_up& c : cases) {
        SCOPED_TRACE(c.name);
        umount3();
        close_device();
        make_marked(s, "-b 4096", 4096);
        u32 f = ino_of("/f");
        u32 free_before = s.superblock().free_blocks_lo;
        ASSERT_EQ(mount3("data=ordered"), 0) << e2_log_text;
        std::string head = pattern(2 * page_size, 2);
        inode_record* i = iget(f);
        ASSERT_NE(i, nullptr);
        ASSERT_EQ(write_pages(i, 0, head, 8, [](u32) {}), 0);
        std::string want = head;
        if (c.size_after == 8 * page_size) {
            ASSERT_EQ(truncate(i, c.size_after), 0);
            want.resize(size_t(c.size_after), 0);
        } else if (c.size_after > s64(head.size())) {
            ASSERT_EQ(write(i, 5 * page_size + 10, std::string(100, 'w')), 0);
            want.resize(size_t(c.size_after), 0);
            want.replace(5 * page_size + 10, 100, std::string(100, 'w'));
        }
        if (c.name == std::string("an fsync")) {
            // What the fsync made lasting, seen as a crash right after it would leave it.
            open_file file{};
            file.inode = i;
            ASSERT_EQ(i->default_file_ops->fsync(&file, 0, s64(~u64(0) >> 1), 0), 0);
            std::string cut = s.dir + "/after_fsync.img";
            ASSERT_EQ(std::system(("cp --sparse=always " + s.image + " " + cut).c_str()), 0);
            (void)shell_output("e2fsck -E journal_only -p " + cut + " 2>&1");
            EXPECT_EQ(shell_output("debugfs -R 'cat /f' " + cut + " 2>/dev/null"), want);
        }
        EXPECT_EQ(inode_size_read(i), c.size_after);
        EXPECT_EQ(read(i), want);
        inode_put(i);
        finish3();
        std::string out;
        EXPECT_EQ(s.fsck(&out), 0) << out;
        EXPECT_EQ(s.debugfs("cat /f"), want);
        // Only the blocks that hold written bytes stay taken.
        u32 taken = c.size_after == 5 * page_size + 110 ? 3 : 2;
        EXPECT_EQ(s.superblock().free_blocks_lo, free_before - taken);
    }
}

}  // namespace
}  // namespace kern
