// Crash consistency: a workload's device writes are logged with their bytes, and the volume
// is rebuilt as it stood at every point of the log (as if power went there). Each image,
// replayed by e2fsck's own journal recovery, must then pass e2fsck -fn, and a file synced
// before the cut must read back whole.
#include "extfs/ext3/tests/e3_fixture.h"

// An EXPECT under an unbraced if is meant as it reads.
#pragma GCC diagnostic ignored "-Wdangling-else"

namespace kern {
namespace {

using e3_crash = e3_test;

std::string text(size_t n, u32 salt) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i)
        s[i] = char('A' + (i * 13 + salt * 5 + i / 777) % 26);
    return s;
}

void copy_file(const std::string& from, const std::string& to) {
    ASSERT_EQ(std::system(("cp --sparse=always " + from + " " + to).c_str()), 0);
}

// The image with the first `count` writes of the log applied to the base.
void rebuild(const std::string& base, const std::string& out, const std::vector<file_block_log_entry>& log, size_t count) {
    copy_file(base, out);
    int fd = ::open(out.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    for (size_t i = 0; i < count; ++i) {
        const file_block_log_entry& e = log[i];
        if (e.kind != file_block_log_entry::write)
            continue;
        ASSERT_EQ(pwrite(fd, e.data.data(), e.data.size(), off_t(e.sector * 512)), ssize_t(e.data.size()));
    }
    ::close(fd);
}

TEST_F(e3_crash, every_cut_of_the_write_log_recovers_to_a_clean_volume) {
    for (const char* mode : {"data=ordered", "data=journal", "data=writeback"}) {
        SCOPED_TRACE(mode);
        umount3();
        close_device();
        (void)std::system(("rm -rf " + s.tree + " && mkdir -p " + s.tree).c_str());
        write_host_file(s.tree + "/synced", "");
        write_host_file(s.tree + "/grow", text(3000, 1));
        write_host_file(s.tree + "/cut", text(120 * 1024, 2));
        ASSERT_TRUE(s.make("-t ext3 -b 1024 -J size=1", 8192, true));
        u32 synced = ino_of("/synced"), grow = ino_of("/grow"), cut = ino_of("/cut");
        std::string base = s.dir + "/base.img", work = s.dir + "/cut.img";
        copy_file(s.image, base);
        open_device();
        disk->keep_data = true;
        ASSERT_EQ(mount3(mode), 0) << e2_log_text;
        std::string synced_want = text(40 * 1024, 3);
        size_t synced_at = 0;
        {
            inode_record* i = iget(synced);
            ASSERT_NE(i, nullptr);
            ASSERT_EQ(write(i, 0, synced_want), 0);
            inode_put(i);
            sync_all();
            synced_at = disk->log.size();
        }
        {
            inode_record* i = iget(grow);
            ASSERT_NE(i, nullptr);
            ASSERT_EQ(write(i, 2000, text(70 * 1024, 4)), 0);
            ASSERT_EQ(write(i, 100, "overwritten"), 0);
            inode_put(i);
        }
        {
            inode_record* i = iget(cut);
            ASSERT_NE(i, nullptr);
            ASSERT_EQ(truncate(i, 30 * 1024 + 5), 0);
            ASSERT_EQ(truncate(i, 700), 0);
            inode_put(i);
        }
        sync_all();
        umount3();
        std::vector<file_block_log_entry> log = disk->log;
        close_device();
        ASSERT_GT(log.size(), synced_at);
        // Every cut, or an even spread of them with the last one when the log is long.
        std::vector<size_t> cuts;
        size_t step = log.size() > 160 ? log.size() / 160 : 1;
        for (size_t k = 0; k < log.size(); k += step)
            cuts.push_back(k);
        cuts.push_back(log.size());
        for (size_t k : cuts) {
            SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(log.size()) + " writes");
            rebuild(base, work, log, k);
            (void)shell_output("e2fsck -E journal_only -p " + work + " 2>&1");
            int st = 0;
            std::string out = shell_output("e2fsck -fn " + work + " 2>&1", &st);
            EXPECT_EQ(st, 0) << out;
            if (k >= synced_at) {
                std::string got = shell_output("debugfs -R 'cat <" + std::to_string(synced) + ">' " + work);
                EXPECT_EQ(got, synced_want);
            }
            if (st != 0)
                break;
        }
        // Our own end state is what e2fsck sees too.
        std::string out;
        EXPECT_EQ(s.fsck(&out), 0) << out;
    }
}

u32 big_endian(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

// Commit blocks (the log's magic, type 2) among the device's writes from `from` on.
size_t commits_in(const std::vector<file_block_log_entry>& log, size_t from) {
    size_t n = 0;
    for (size_t i = from; i < log.size(); ++i) {
        const file_block_log_entry& e = log[i];
        for (size_t at = 0; e.kind == file_block_log_entry::write && at + 12 <= e.data.size(); at += 1024) {
            const u8* p = e.data.data() + at;
            n += big_endian(p) == 0xC03B3998u && big_endian(p + 4) == 2;
        }
    }
    return n;
}

// A truncation too large for one transaction goes on in the next ones with the inode on the
// orphan list: every cut, replayed, is a volume the checker finishes and then finds clean,
// with the file whole or cut, and our own mount finishes the truncation the same way.
TEST_F(e3_crash, a_truncation_over_many_transactions_recovers_at_every_cut) {
    (void)std::system(("rm -rf " + s.tree + " && mkdir -p " + s.tree).c_str());
    std::string whole = text(72 << 20, 6);
    write_host_file(s.tree + "/big", whole);
    // Groups of 256 blocks: freeing the file touches a bitmap in each of about 290 groups,
    // more than the smallest log lets one transaction hold (a quarter of 1024 blocks).
    ASSERT_TRUE(s.make("-t ext3 -b 1024 -g 256 -N 2560 -J size=1", 81920, true));
    u32 big = ino_of("/big");
    std::string base = s.dir + "/base.img";
    copy_file(s.image, base);
    open_device();
    disk->keep_data = true;
    ASSERT_EQ(mount3(""), 0) << e2_log_text;
    size_t start = disk->log.size();
    {
        inode_record* i = iget(big);
        ASSERT_NE(i, nullptr);
        ASSERT_EQ(truncate(i, 1500), 0);
        inode_put(i);
    }
    sync_all();
    umount3();
    std::vector<file_block_log_entry> log = disk->log;
    close_device();
    ASSERT_GE(commits_in(log, start), 2u);
    std::string out;
    EXPECT_EQ(s.fsck(&out), 0) << out;
    std::vector<size_t> cuts;
    size_t step = (log.size() - start) > 40 ? (log.size() - start) / 40 : 1;
    for (size_t k = start; k < log.size(); k += step)
        cuts.push_back(k);
    cuts.push_back(log.size());
    std::string work = s.dir + "/cut.img";
    for (size_t n = 0; n < cuts.size(); ++n) {
        size_t k = cuts[n];
        SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(log.size()) + " writes");
        rebuild(base, work, log, k);
        (void)shell_output("e2fsck -E journal_only -p " + work + " 2>&1");
        int st = 0;
        // Preening finishes the truncation the orphan list records; nothing else may need mending.
        out = shell_output("e2fsck -p " + work + " 2>&1", &st);
        EXPECT_LE(st, 1) << out;
        out = shell_output("e2fsck -fn " + work + " 2>&1", &st);
        EXPECT_EQ(st, 0) << out;
        std::string got = shell_output("debugfs -R 'cat <" + std::to_string(big) + ">' " + work);
        EXPECT_TRUE(got == whole || got == whole.substr(0, 1500)) << got.size();
        if (st != 0)
            break;
        // Our recovery of every sixth cut: the mount replays, finishes the orphan, and the
        // checker agrees.
        if (n % 6)
            continue;
        rebuild(base, s.image, log, k);
        ASSERT_EQ(mount3(""), 0) << e2_log_text;
        finish3();
        out.clear();
        EXPECT_EQ(s.fsck(&out), 0) << out;
        got = s.debugfs("cat <" + std::to_string(big) + ">");
        EXPECT_TRUE(got == whole || got == whole.substr(0, 1500)) << got.size();
    }
}

}  // namespace
}  // namespace kern
