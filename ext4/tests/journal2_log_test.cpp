// Logs our engine writes for ext4 volumes: 64-bit tags that debugfs's log dump reads and
// e2fsck replays, and crash cuts at every device write of a few transactions.
#include <gtest/gtest.h>

#include "ext4/tests/journal2_fixture.h"

namespace kern {
namespace {

// Cases here run on images made by mke2fs with metadata checksums off and 1024-byte blocks. Our
// engine writes the log, and debugfs, dumpe2fs and e2fsck then judge the on-disk result.
class journal2_log : public journal2_test {
protected:
    // A failed assertion in here returns only from this helper, so the calling test still runs on,
    // with a log that may not be open or loaded.
    void make_ext4(const std::string& extra = "") {
        bs = 1024;
        ASSERT_TRUE(s.make("-t ext4 -b 1024 -O ^metadata_csum " + extra, 16384));
        ASSERT_NE(open_log(), nullptr);
        ASSERT_EQ(journal2_load(j), 0);
    }
};

TEST_F(journal2_log, features_set_clear_has) {
    make_ext4();
    EXPECT_FALSE(journal2_has_features(j, 0, 0, journal2_incompat_64bit));
    EXPECT_TRUE(journal2_set_features(j, 0, 0, journal2_incompat_64bit));
    EXPECT_TRUE(journal2_has_features(j, 0, 0, journal2_incompat_64bit | journal2_incompat_revoke) ||
                journal2_has_features(j, 0, 0, journal2_incompat_64bit));
    // What this engine cannot write is refused.
    EXPECT_FALSE(journal2_set_features(j, 0, 0, journal2_incompat_csum_v3));
    // A bit in the second mask is refused too, not only an incompat bit the engine cannot write.
    EXPECT_FALSE(journal2_set_features(j, 0, 1, 0));
    EXPECT_TRUE(journal2_clear_features(j, 0, 0, journal2_incompat_64bit));
    EXPECT_FALSE(journal2_has_features(j, 0, 0, journal2_incompat_64bit));
    finish();
    // With no matching line grep -c prints 0, so this checks that the cleared bit is absent on
    // disk as well as in memory.
    EXPECT_EQ(shell_output("dumpe2fs -h " + s.image + " 2>/dev/null | grep -c journal_64bit"), "0\n");
}

// Our 64-bit tags and revoke entries as debugfs reads them, and e2fsck's replay of them.
TEST_F(journal2_log, wide_commits_in_logdump_and_e2fsck_replay) {
    make_ext4();
    ASSERT_TRUE(journal2_set_features(j, 0, 0, journal2_incompat_64bit));
    // Block 5001 is logged at sequence 1, revoked at 2 and logged again at 3. A revoke covers
    // copies up to its own sequence, so replay must skip the first copy yet still write the last,
    // which leaves tag 3 at home.
    ASSERT_EQ(commit({5000, 5001, 5002}, 1), 0);
    ASSERT_EQ(commit({5003}, 2, {5001}), 0);
    ASSERT_EQ(commit({5001, 5004}, 3), 0);
    crash();
    needs_recovery_set(s.image);
    std::string dump = s.debugfs("logdump");
    EXPECT_NE(dump.find("Found expected sequence 3, type 2 (commit block)"), std::string::npos) << dump;
    // Each logged block where its tag says, and the revoke where its entry says.
    for (const char* want : {"FS block 5000 logged at sequence 1", "FS block 5001 logged at sequence 1",
                             "FS block 5001 logged at sequence 3", "FS block 5003 logged at sequence 2",
                             "FS block 5004 logged at sequence 3"}) {
        // The prefix "FS block " is 9 characters long, and the block numbers used here have 4
        // digits.
        std::string block = std::string(want).substr(9, 4);
        dump = s.debugfs("logdump -b " + block);
        EXPECT_NE(dump.find(want), std::string::npos) << want << "\n" << dump;
    }
    dump = s.debugfs("logdump -b 5001");
    // Log block 0 is the log's superblock. The first transaction takes block 1 for its descriptor,
    // 2 to 4 for data and 5 for its commit, so the second one's revoke record lands in block 6.
    EXPECT_NE(dump.find("Revoke FS block 5001 at block 6, sequence 2"), std::string::npos) << dump;
    EXPECT_NE(shell_output("dumpe2fs -h " + s.image + " 2>/dev/null").find("journal_64bit"), std::string::npos);
    // Copied before e2fsck runs, because its replay uses up the log and our own replay below needs
    // the same unreplayed one.
    std::string ours = copy_of("ours.img");
    int st = 0;
    std::string out = shell_output("e2fsck -E journal_only -y " + s.image + " 2>&1", &st);
    // Exit status 1 means e2fsck corrected something, which a replay may report; higher values are
    // failures.
    EXPECT_LE(st, 1) << out;
    EXPECT_EQ(s.fsck(&out), 0) << out;
    const std::pair<u64, u32> want[] = {{5000, 1}, {5001, 3}, {5002, 1}, {5003, 2}, {5004, 3}};
    for (auto [b, tag] : want)
        EXPECT_EQ(pattern_tag(home(s.image, b), b), tag) << b;
    // Our own replay gives the same blocks.
    std::string theirs = s.image;
    s.image = ours;
    ASSERT_NE(open_log(), nullptr);
    ASSERT_EQ(journal2_load(j), 0);
    finish();
    for (auto [b, tag] : want)
        EXPECT_EQ(home(ours, b), home(theirs, b)) << b;
    s.image = theirs;
}

// Power lost after each device write of a few transactions with 64-bit tags: e2fsck's replay
// then its check pass, and every transaction whose commit returned is there.
TEST_F(journal2_log, every_cut_replays_and_checks_clean) {
    make_ext4();
    ASSERT_TRUE(journal2_set_features(j, 0, 0, journal2_incompat_64bit));
    // Each cut starts from these bytes, which already carry the 64-bit feature, and lays the
    // recorded writes over them.
    std::string base = file_bytes(s.image);
    finish();
    open_device();
    disk->keep_data = true;
    ASSERT_NE(open_log(), nullptr);
    ASSERT_EQ(journal2_load(j), 0);
    std::map<u64, std::vector<u32>> writers;
    // Indexed by transaction number, so slot 0 is unused. The all-ones default compares above
    // every cut and reads as "not returned yet".
    std::vector<size_t> returned(6, ~size_t(0));
    for (u32 t = 1; t <= 5; ++t) {
        std::vector<u64> blocks;
        // Steps of 5 modulo 20 repeat after four, so i = 4 and 5 duplicate i = 0 and 1. For t = 1
        // the list is 5003, 5008, 5013, 5018 once sorted and made unique.
        for (u32 i = 0; i < 6; ++i)
            blocks.push_back(5000 + (t * 3 + i * 5) % 20);
        std::sort(blocks.begin(), blocks.end());
        blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
        std::vector<u64> revokes;
        if (t == 3)
            revokes.push_back(5030);  // a 64-bit revoke entry the replay must read right
        ASSERT_EQ(commit(blocks, t, revokes), 0);
        for (u64 b : blocks)
            writers[b].push_back(t);
        // Counts the log entries up to and including the last write made before commit returned.
        // Trailing entries of other kinds change no bytes in the rebuilt image, so a cut in front
        // of them already holds the whole transaction.
        size_t at = disk->log.size();
        while (at > 0 && disk->log[at - 1].kind != file_block_log_entry::write)
            at--;
        returned[t] = at;
    }
    std::vector<file_block_log_entry> log = disk->log;
    crash();
    std::string check = s.dir + "/check.img";
    // Cut 0 is the untouched base and the last cut has every write, hence the inclusive bound.
    for (size_t cut = 0; cut <= log.size(); ++cut) {
        std::string img = base;
        for (size_t i = 0; i < cut; ++i)
            if (log[i].kind == file_block_log_entry::write)
                memcpy(&img[log[i].sector * 512], log[i].data.data(), log[i].data.size());
        write_host_file(check, img);
        // The rebuilt image needs the recovery flag in its superblock, or e2fsck would not replay
        // the log.
        needs_recovery_set(check);
        int st = 0;
        std::string out = shell_output("e2fsck -E journal_only -y " + check + " 2>&1", &st);
        ASSERT_LE(st, 1) << "cut " << cut << ": " << out;
        out = shell_output("e2fsck -fn " + check + " 2>&1", &st);
        ASSERT_EQ(st, 0) << "cut " << cut << ": " << out;
        for (auto& [b, ts] : writers) {
            // The newest transaction returned by this cut wins, and 0 means none. The match is
            // exact: if returned[1] is 12, cut 11 must still show 0 and cut 12 must show 1.
            u32 want = 0;
            for (u32 t : ts)
                if (returned[t] <= cut)
                    want = t;
            ASSERT_EQ(pattern_tag(home(check, b), b), want) << "cut " << cut << " block " << b;
        }
        // Block 5030 lies outside the 5000 to 5019 range the transactions write and is only ever
        // revoked, so replay must leave it without a pattern.
        ASSERT_EQ(pattern_tag(home(check, 5030), 5030), 0u);
    }
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

// A log on its own device serves one volume: a log superblock naming more users is refused.
TEST_F(journal2_log, external_log_has_one_user) {
    bs = 1024;
    std::string logdev = s.dir + "/log.img";
    ASSERT_EQ(std::system(("mke2fs -q -F -O journal_dev -b 1024 " + logdev + " 4096 >/dev/null 2>&1").c_str()), 0);
    ASSERT_TRUE(s.make("-t ext4 -b 1024 -O ^metadata_csum,^has_journal", 16384));
    open_device();
    for (u32 users : {1u, 2u}) {
        SCOPED_TRACE(users);
        u8 word[4];
        be32_store(word, users);
        // The count is patched through the host file before the block device opens it, so the
        // engine reads the new value and not a cached block.
        int fd = ::open(logdev.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        // With 1024-byte blocks the log superblock of a journal device is block 2, after the boot
        // block and the ext superblock. The open call below passes the same 2 as its start.
        ASSERT_EQ(pwrite(fd, word, 4, 2 * 1024 + log_sb_users_count), 4);
        ::close(fd);
        file_block_device* ld = file_block_device_open(logdev, device_number_of(7, next_minor), 0, false);
        ASSERT_NE(ld, nullptr);
        block_device_record* ldev = block_device_get_by_number(device_number_of(7, next_minor++));
        ASSERT_EQ(block_device_set_block_size(ldev, bs), 0);
        j = journal2_open_device(ldev, dev, 2, 4096, bs);
        if (users == 1) {
            ASSERT_NE(j, nullptr);
            EXPECT_EQ(journal2_load(j), 0);
            ASSERT_EQ(commit({5000}, 1), 0);
            journal2_destroy(j);
        } else {
            EXPECT_EQ(j, nullptr);
        }
        // After the destroy in the first round the pointer would dangle, so it is cleared before
        // the next round or the teardown can see it.
        j = nullptr;
        block_completions_run();
        buffer_lookup_caches_invalidate();
        // Pending completions and cached lookups are dealt with first, then the device's cached
        // state is dropped, and only then is the file behind it closed.
        block_device_evict(ldev);
        file_block_device_close(ld);
    }
}

}  // namespace
}  // namespace kern
