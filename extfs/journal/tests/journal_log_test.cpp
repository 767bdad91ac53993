// The log on disk against e2fsprogs: what we write, debugfs's logdump reads (blocks, escapes,
// revokes, a wrapped log) and e2fsck replays; what debugfs writes, our recovery replays to the
// bytes e2fsck's replay gives.
#include "extfs/journal/tests/journal_fixture.h"

namespace kern {
namespace {

using journal_log_test = journal_test;

// Every block of the two images outside the superblock's block and the log itself.
void expect_same_home(const std::string& a, const std::string& b, u32 bs, const std::vector<u64>& log_blocks) {
    std::string x = file_bytes(a), y = file_bytes(b);
    ASSERT_EQ(x.size(), y.size());
    std::vector<bool> skip(x.size() / bs, false);
    skip[1024 / bs] = true;
    for (u64 l : log_blocks)
        skip[l] = true;
    u32 differ = 0;
    for (u64 blk = 0; blk < skip.size(); ++blk) {
        if (skip[blk])
            continue;
        if (memcmp(x.data() + blk * bs, y.data() + blk * bs, bs) != 0) {
            ADD_FAILURE() << "block " << blk << " differs";
            if (++differ > 5)
                return;
        }
    }
}

TEST_F(journal_log_test, logdump_reads_our_blocks_escapes_and_revokes) {
    make(1024, 8192);
    ASSERT_EQ(open_journal(), 0);
    ASSERT_EQ(transaction({5000, 5001}, 1, {}, true, {5001}), 0);
    ASSERT_EQ(transaction({5002}, 2, {5000}), 0);
    crash();

    std::string dump = s.debugfs("logdump -a");
    EXPECT_NE(dump.find("Found expected sequence 1, type 1 (descriptor block)"), std::string::npos) << dump;
    EXPECT_NE(dump.find("FS block 5000 logged at journal block 2 (flags 0x0)"), std::string::npos) << dump;
    // Same id, escaped, last.
    EXPECT_NE(dump.find("FS block 5001 logged at journal block 3 (flags 0xb)"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Found expected sequence 1, type 2 (commit block) at block 4"), std::string::npos) << dump;
    EXPECT_NE(dump.find("type 5 (revoke table) at block 5"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Revoke FS block 5000"), std::string::npos) << dump;
    EXPECT_NE(dump.find("FS block 5002 logged at journal block 7"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Found expected sequence 2, type 2 (commit block) at block 8"), std::string::npos) << dump;

    needs_recovery_set(s.image);
    std::string checked = copy_of("checked.img");
    int st = 0;
    shell_output("e2fsck -E journal_only -p " + checked, &st);
    EXPECT_LE(st, 1);
    // The revoke kept block 5000 at its old contents; the escaped block is whole again.
    EXPECT_EQ(pattern_tag(home(checked, 5000), 5000), 0u);
    std::vector<u8> b5001 = home(checked, 5001);
    EXPECT_EQ(be32_load(b5001.data()), log_magic);
    EXPECT_EQ(pattern_tag(b5001, 5001), 1u);
    EXPECT_EQ(pattern_tag(home(checked, 5002), 5002), 2u);
    std::string out;
    st = 0;
    out = shell_output("e2fsck -fn " + checked + " 2>&1", &st);
    EXPECT_EQ(st, 0) << out;

    // Our own recovery of the same log gives the same blocks.
    ASSERT_EQ(open_journal(), 0);
    finish();
    expect_same_home(s.image, checked, bs, log_blocks);
    EXPECT_EQ(s.fsck(&out), 0) << out;
}

// The commit writes logged blocks from where they lie, past the buffer cache: a log block the
// cache already holds (as a replay leaves them) must show what the device now has.
TEST_F(journal_log_test, a_cached_log_block_follows_the_commit) {
    make(1024, 8192);
    ASSERT_EQ(open_journal(), 0);
    // Log blocks 1-3 will hold the descriptor, 5000's copy and the commit block.
    std::vector<block_buffer*> cached;
    for (u32 i = 1; i <= 3; ++i) {
        cached.push_back(buffer_read_block(dev, log_blocks[i], bs));
        ASSERT_NE(cached.back(), nullptr);
    }
    ASSERT_EQ(transaction({5000}, 1), 0);
    block_completions_run();
    for (u32 i = 0; i < cached.size(); ++i) {
        std::vector<u8> disk_copy = home(s.image, log_blocks[i + 1]);
        EXPECT_EQ(memcmp(buffer_address(cached[i]), disk_copy.data(), bs), 0) << "log block " << i + 1;
        buffer_release(cached[i]);
    }
    EXPECT_EQ(pattern_tag(home(s.image, log_blocks[2]), 5000), 1u);
    finish();
}

// Logged blocks that follow each other on the device go out as one write: such a run must stop
// at an escaped block (it goes its own way) and where the log wraps, and each block still lands
// in the log block its tag names.
TEST_F(journal_log_test, a_descriptor_across_escaped_blocks_and_the_log_end_replays) {
    make(1024, 16384);
    ASSERT_EQ(open_journal(), 0);
    // One-block transactions (descriptor, copy, commit) bring the head near the log's end.
    u32 tag = 1;
    while (j->last - j->head > 12)
        ASSERT_EQ(transaction({5000}, tag++), 0);
    u32 before = j->head;
    std::vector<u64> blocks;
    for (u64 b = 6000; b < 6040; ++b)
        blocks.push_back(b);
    ASSERT_EQ(transaction(blocks, tag, {}, true, {6001, 6002, 6020, 6039}), 0);
    EXPECT_LT(j->head, before);  // the transaction ran over the log's end
    crash();

    std::string dump = s.debugfs("logdump");
    EXPECT_NE(dump.find("Found expected sequence " + std::to_string(tag) + ", type 2 (commit block)"),
              std::string::npos)
        << dump;
    needs_recovery_set(s.image);
    std::string checked = copy_of("checked.img");
    int st = 0;
    shell_output("e2fsck -E journal_only -p " + checked, &st);
    EXPECT_LE(st, 1);
    for (u64 b : blocks)
        EXPECT_EQ(pattern_tag(home(checked, b), b), tag) << "block " << b;
    EXPECT_EQ(be32_load(home(checked, 6020).data()), log_magic);
    EXPECT_EQ(pattern_tag(home(checked, 5000), 5000), tag - 1);
    std::string out = shell_output("e2fsck -fn " + checked + " 2>&1", &st);
    EXPECT_EQ(st, 0) << out;

    ASSERT_EQ(open_journal(), 0);
    finish();
    expect_same_home(s.image, checked, bs, log_blocks);
}

TEST_F(journal_log_test, a_log_that_wrapped_reads_and_replays) {
    make(1024, 16384);
    ASSERT_EQ(open_journal(), 0);
    // Twelve transactions of a hundred blocks fill the 1024-block log more than once:
    // checkpoints make room as it goes.
    std::map<u64, u32> last;
    for (u32 t = 1; t <= 12; ++t) {
        std::vector<u64> blocks;
        for (u32 i = 0; i < 100; ++i) {
            u64 b = 6000 + (t * 37 + i * 3) % 400;
            blocks.push_back(b);
        }
        std::sort(blocks.begin(), blocks.end());
        blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
        ASSERT_EQ(transaction(blocks, t), 0);
        for (u64 b : blocks)
            last[b] = t;
    }
    u32 head = j->head, tail = j->tail;
    crash();
    EXPECT_NE(tail, 0u);
    EXPECT_LT(head, tail);  // the live part of the log runs over its end

    std::string dump = s.debugfs("logdump");
    EXPECT_NE(dump.find("Found expected sequence 12, type 2 (commit block)"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("Found expected sequence 13"), std::string::npos) << dump;

    needs_recovery_set(s.image);
    std::string checked = copy_of("checked.img");
    int st = 0;
    shell_output("e2fsck -E journal_only -p " + checked, &st);
    EXPECT_LE(st, 1);
    for (auto [b, t] : last)
        EXPECT_EQ(pattern_tag(home(checked, b), b), t) << "block " << b;
    std::string out = shell_output("e2fsck -fn " + checked + " 2>&1", &st);
    EXPECT_EQ(st, 0) << out;

    ASSERT_EQ(open_journal(), 0);
    finish();
    expect_same_home(s.image, checked, bs, log_blocks);
}

TEST_F(journal_log_test, sequences_wrap_past_zero) {
    make(1024, 8192);
    u64 sb = inode_data_blocks(s.debugfs("stat <8>"))[0];
    u8 word[4];
    be32_store(word, 0xfffffffeu);
    patch_bytes(sb * bs + log_sb_sequence, word, 4);
    ASSERT_EQ(open_journal(), 0);
    for (u32 t = 1; t <= 4; ++t)
        ASSERT_EQ(transaction({5000 + t, 5010}, t), 0);
    EXPECT_EQ(j->commit_sequence, 1u);  // 0xfffffffe, 0xffffffff, 0, 1
    crash();
    std::string dump = s.debugfs("logdump");
    EXPECT_NE(dump.find("Found expected sequence 1, type 2 (commit block)"), std::string::npos) << dump;
    needs_recovery_set(s.image);
    std::string checked = copy_of("checked.img");
    int st = 0;
    shell_output("e2fsck -E journal_only -p " + checked, &st);
    EXPECT_LE(st, 1);
    EXPECT_EQ(pattern_tag(home(checked, 5010), 5010), 4u);
    ASSERT_EQ(open_journal(), 0);
    EXPECT_EQ(j->next_tid, 3u);  // past the last id the log may hold
    finish();
    expect_same_home(s.image, checked, bs, log_blocks);
}

// A checkpoint writes a transaction's blocks home together: neighbours join into requests of
// many blocks (not one request each), every block lands, and the log is empty afterwards.
TEST_F(journal_log_test, a_checkpoint_joins_neighbouring_home_writes) {
    make(1024, 8192);
    ASSERT_EQ(open_journal(), 0);
    std::vector<u64> blocks;
    for (u64 b = 5000; b < 5200; ++b)
        if (b != 5100)  // two runs
            blocks.push_back(b);
    ASSERT_EQ(transaction(blocks, 3), 0);
    disk->log.clear();
    ASSERT_EQ(journal1_flush(j), 0);
    block_completions_run();
    u32 home_writes = 0, home_blocks = 0;
    for (const file_block_log_entry& e : disk->log)
        if (e.kind == file_block_log_entry::write && e.sector / (bs / 512) >= 5000 && e.sector / (bs / 512) < 5200) {
            ++home_writes;
            home_blocks += e.sectors / (bs / 512);
        }
    EXPECT_EQ(home_blocks, blocks.size());
    EXPECT_LE(home_writes, 8u) << "home writes were not joined";
    EXPECT_EQ(j->tail, 0u);
    finish();
    for (u64 b : blocks)
        EXPECT_EQ(pattern_tag(home(s.image, b), b), 3u) << "block " << b;
    std::string out;
    EXPECT_EQ(s.fsck(&out), 0) << out;
}

// A checkpoint whose home writes fail part way: -5, the journal aborts, and the log still names
// the transaction, so a replay (e2fsck's and ours) brings every block home.
TEST_F(journal_log_test, a_checkpoint_whose_home_writes_fail_leaves_the_transaction_in_the_log) {
    make(1024, 8192);
    ASSERT_EQ(open_journal(), 0);
    std::vector<u64> blocks;
    for (u64 b = 5000; b < 5200; ++b)
        if (b % 50 != 7)  // several runs, several requests
            blocks.push_back(b);
    ASSERT_EQ(transaction(blocks, 4), 0);
    u32 tail = j->tail;
    ASSERT_NE(tail, 0u);
    disk->fault = file_block_device::fail;
    disk->writes_ok = 2;
    EXPECT_EQ(journal1_flush(j), -5);
    block_completions_run();
    EXPECT_TRUE(j->flags & j1_flag_aborted);
    EXPECT_EQ(j->tail, tail);
    disk->fault = file_block_device::none;
    crash();

    // e2fsck's replay of a copy, then ours of the image.
    needs_recovery_set(s.image);
    std::string checked = copy_of("checked.img");
    int replayed = 0;
    (void)shell_output("e2fsck -E journal_only -p " + checked, &replayed);
    EXPECT_LE(replayed, 1);
    u32 stale = 0;
    for (u64 b : blocks)
        stale += pattern_tag(home(checked, b), b) != 4u;
    EXPECT_EQ(stale, 0u);
    ASSERT_EQ(open_journal(), 0);
    finish();
    expect_same_home(s.image, checked, bs, log_blocks);
}

// debugfs writes transactions (blocks, revokes, one left without its commit block); our
// recovery and e2fsck's give the same volume.
struct debugfs_case {
    u32 block_size;
    u64 blocks;
};

class journal_foreign_log_test : public journal_test, public ::testing::WithParamInterface<debugfs_case> {};

TEST_P(journal_foreign_log_test, replays_to_e2fsck_bytes) {
    make(GetParam().block_size, GetParam().blocks);
    u64 base = GetParam().block_size == 1024 ? 5000 : 1500;
    auto data = [&](const std::string& name, u32 tag, std::vector<u64> blocks) {
        std::string bytes;
        for (u64 b : blocks) {
            std::vector<u8> p = block_pattern(b, tag, bs);
            bytes.append(reinterpret_cast<const char*>(p.data()), p.size());
        }
        write_host_file(s.dir + "/" + name, bytes);
    };
    auto list = [&](std::vector<u64> v) {
        std::string t;
        for (u64 b : v)
            t += (t.empty() ? "" : ",") + std::to_string(b);
        return t;
    };
    data("t1", 1, {base, base + 1, base + 2});
    data("t2", 2, {base + 1, base + 3});
    data("t3", 3, {base + 4});
    std::string script = "jo\n";
    script += "jw -b " + list({base, base + 1, base + 2}) + " " + s.dir + "/t1\n";
    script += "jw -r " + list({base + 2}) + "\n";
    script += "jw -b " + list({base + 1, base + 3}) + " " + s.dir + "/t2\n";
    script += "jw -c -b " + list({base + 4}) + " " + s.dir + "/t3\n";
    script += "jc\n";
    write_host_file(s.dir + "/script", script);
    shell_output("debugfs -w -f " + s.dir + "/script " + s.image);
    std::string dump = s.debugfs("logdump");
    ASSERT_NE(dump.find("type 5 (revoke table)"), std::string::npos) << dump;

    std::string checked = copy_of("checked.img");
    int st = 0;
    shell_output("e2fsck -E journal_only -p " + checked, &st);
    EXPECT_LE(st, 1);
    EXPECT_EQ(pattern_tag(home(checked, base), base), 1u);
    EXPECT_EQ(pattern_tag(home(checked, base + 1), base + 1), 2u);
    EXPECT_EQ(pattern_tag(home(checked, base + 2), base + 2), 0u);  // revoked after it was logged
    EXPECT_EQ(pattern_tag(home(checked, base + 4), base + 4), 0u);  // never committed

    ASSERT_EQ(open_journal(), 0);
    finish();
    expect_same_home(s.image, checked, bs, log_blocks);
}

INSTANTIATE_TEST_SUITE_P(sizes, journal_foreign_log_test,
                         ::testing::Values(debugfs_case{1024, 8192}, debugfs_case{4096, 4096}));

}  // namespace
}  // namespace kern
