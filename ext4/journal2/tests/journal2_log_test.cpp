// Logs our engine writes for ext4 volumes: 64-bit tags that debugfs's log dump reads and
// e2fsck replays, and crash cuts at every device write of a few transactions.
#include <gtest/gtest.h>

#include "ext4/journal2/tests/journal2_fixture.h"

namespace kern {
namespace {

class journal2_log : public journal2_test {
protected:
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
    EXPECT_FALSE(journal2_set_features(j, 0, 1, 0));
    EXPECT_TRUE(journal2_clear_features(j, 0, 0, journal2_incompat_64bit));
    EXPECT_FALSE(journal2_has_features(j, 0, 0, journal2_incompat_64bit));
    finish();
    EXPECT_EQ(shell_output("dumpe2fs -h " + s.image + " 2>/dev/null | grep -c journal_64bit"), "0\n");
}

// Our 64-bit tags and revoke entries as debugfs reads them, and e2fsck's replay of them.
TEST_F(journal2_log, wide_commits_in_logdump_and_e2fsck_replay) {
    make_ext4();
    ASSERT_TRUE(journal2_set_features(j, 0, 0, journal2_incompat_64bit));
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
        std::string block = std::string(want).substr(9, 4);
        dump = s.debugfs("logdump -b " + block);
        EXPECT_NE(dump.find(want), std::string::npos) << want << "\n" << dump;
    }
    dump = s.debugfs("logdump -b 5001");
    EXPECT_NE(dump.find("Revoke FS block 5001 at block 6, sequence 2"), std::string::npos) << dump;
    EXPECT_NE(shell_output("dumpe2fs -h " + s.image + " 2>/dev/null").find("journal_64bit"), std::string::npos);
    std::string ours = copy_of("ours.img");
    int st = 0;
    std::string out = shell_output("e2fsck -E journal_only -y " + s.image + " 2>&1", &st);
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
    std::string base = file_bytes(s.image);
    finish();
    open_device();
    disk->keep_data = true;
    ASSERT_NE(open_log(), nullptr);
    ASSERT_EQ(journal2_load(j), 0);
    std::map<u64, std::vector<u32>> writers;
    std::vector<size_t> returned(6, ~size_t(0));
    for (u32 t = 1; t <= 5; ++t) {
        std::vector<u64> blocks;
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
        size_t at = disk->log.size();
        while (at > 0 && disk->log[at - 1].kind != file_block_log_entry::write)
            at--;
        returned[t] = at;
    }
    std::vector<file_block_log_entry> log = disk->log;
    crash();
    std::string check = s.dir + "/check.img";
    for (size_t cut = 0; cut <= log.size(); ++cut) {
        std::string img = base;
        for (size_t i = 0; i < cut; ++i)
            if (log[i].kind == file_block_log_entry::write)
                memcpy(&img[log[i].sector * 512], log[i].data.data(), log[i].data.size());
        write_host_file(check, img);
        needs_recovery_set(check);
        int st = 0;
        std::string out = shell_output("e2fsck -E journal_only -y " + check + " 2>&1", &st);
        ASSERT_LE(st, 1) << "cut " << cut << ": " << out;
        out = shell_output("e2fsck -fn " + check + " 2>&1", &st);
        ASSERT_EQ(st, 0) << "cut " << cut << ": " << out;
        for (auto& [b, ts] : writers) {
            u32 want = 0;
            for (u32 t : ts)
                if (returned[t] <= cut)
                    want = t;
            ASSERT_EQ(pattern_tag(home(check, b), b), want) << "cut " << cut << " block " << b;
        }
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
        int fd = ::open(logdev.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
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
        j = nullptr;
        block_completions_run();
        buffer_lookup_caches_invalidate();
        block_device_evict(ldev);
        file_block_device_close(ld);
    }
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

// A filed inode's dirty data reaches the disk before the commit block that follows it.
TEST_F(journal2_log, ordered_inode_data_precedes_the_commit) {
    make_ext4();
    finish();
    open_device();
    disk->keep_data = true;
    ASSERT_NE(open_log(), nullptr);
    ASSERT_EQ(journal2_load(j), 0);
    // The device's own inode stands for a file: its page cache holds block 6000.
    inode_record* inode = dev->inode;
    block_buffer* data = buffer_read_block(dev, 6000, bs);
    std::vector<u8> p = block_pattern(6000, 9, bs);
    memcpy(buffer_address(data), p.data(), bs);
    buffer_mark_dirty(data);
    buffer_release(data);
    journal2_inode_track track;
    journal2_inode_track_init(&track, inode);
    journal2_handle* h = journal2_start(j, 2);
    ASSERT_FALSE(is_err(h));
    ASSERT_EQ(journal2_file_inode(h, &track), 0);
    ASSERT_EQ(journal2_file_inode(h, &track), 0);  // filed once
    block_buffer* meta = buffer_read_block(dev, 5000, bs);
    ASSERT_EQ(journal2_get_write_access(h, meta), 0);
    memcpy(buffer_address(meta), block_pattern(5000, 9, bs).data(), bs);
    ASSERT_EQ(journal2_dirty_metadata(h, meta), 0);
    buffer_release(meta);
    size_t before = disk->log.size();
    h->flags |= j1_handle_sync;
    ASSERT_EQ(journal2_stop(h), 0);
    // The data write comes before the last write of the commit (its commit block).
    size_t data_at = ~size_t(0), last = 0;
    for (size_t i = before; i < disk->log.size(); ++i) {
        const file_block_log_entry& e = disk->log[i];
        if (e.kind != file_block_log_entry::write)
            continue;
        if (e.sector <= 6000 * 2 && 6000 * 2 < e.sector + e.sectors)
            data_at = i;
        last = i;
    }
    EXPECT_LT(data_at, last);
    EXPECT_EQ(track.transaction, nullptr);  // the commit let go of it
    EXPECT_TRUE(list_empty(&track.link));
    journal2_inode_track_release(j, &track);
    finish();
    EXPECT_EQ(pattern_tag(home(s.image, 6000), 6000), 9u);
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

// The log superblock's error field: stored on abort, read back, cleared once acknowledged.
TEST_F(journal2_log, error_field_of_the_log_superblock) {
    make_ext4();
    EXPECT_EQ(journal2_error_code(j), 0);
    journal2_abort(j, -5);
    EXPECT_EQ(journal2_error_code(j), -5);
    journal2_store_error(j);
    std::vector<u8> sb = file_range(s.image, log_offset(0), 64);
    EXPECT_EQ(s32(be32_load(sb.data() + log_sb_error)), -5);
    journal2_destroy(j);
    j = nullptr;
    close_device();
    // The next load sees it; clearing needs a journal that is not aborted any more.
    ASSERT_NE(open_log(), nullptr);
    ASSERT_EQ(journal2_load(j), 0);
    EXPECT_EQ(journal2_error_code(j), -5);
    journal2_clear_error(j);
    EXPECT_EQ(journal2_error_code(j), 0);
}

// A checksummed log is replayed but never written to: this engine writes no checksums.
TEST_F(journal2_log, checksummed_log_takes_no_handles) {
    bs = 1024;
    ASSERT_TRUE(s.make("-t ext4 -b 1024", 16384));
    debugfs_write(s.image, "jo -c\njc\n");
    ASSERT_NE(open_log(), nullptr);
    ASSERT_EQ(journal2_load(j), 0);
    EXPECT_EQ(ptr_err(journal2_start(j, 1)), -30);
    finish();
    // What we left of its superblock (checksum included) passes the checker.
    int st = 0;
    std::string out = shell_output("e2fsck -fn " + s.image + " 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
}

}  // namespace
}  // namespace kern
