// Logs debugfs wrote, plain and checksummed (both checksum versions), replayed by our engine
// and by e2fsck: the volumes must come out the same, also when a byte of a logged block, a
// descriptor or a commit block was flipped.
#include <gtest/gtest.h>

#include "base/lib/crc.h"
#include "ext4/journal2/tests/journal2_fixture.h"

namespace kern {
namespace {

struct replay_case {
    const char* name;
    const char* mke2fs;   // beyond -t ext4 -b 1024
    const char* open;     // debugfs's journal open command
};
const replay_case recipes[] = {
    {"plain", "-O ^metadata_csum", "jo"},
    {"plain_narrow", "-O ^metadata_csum,^64bit", "jo"},
    {"csum_v3", "", "jo -c"},
    {"csum_v3_narrow", "-O ^64bit", "jo -c"},
    {"csum_v2", "", "jo -c -v 2"},
};

enum flip_kind { flip_none, flip_tagged, flip_descriptor, flip_commit, flip_revoke };
const char* const flip_names[] = {"none", "tagged", "descriptor", "commit", "revoke"};

class journal2_replay : public journal2_test {
protected:
    // Replays the image by e2fsck (on a copy) and by our engine: the volumes must be equal.
    // *flags_out: our recovery flags.
    void expect_same_replay(u32* flags_out) {
        std::string theirs = copy_of("theirs.img");
        std::string before = copy_of("before.img");
        int st = 0;
        std::string out = shell_output("e2fsck -E journal_only -y " + theirs + " 2>&1", &st);

        ASSERT_NE(open_log(), nullptr);
        int err = journal2_load(j);
        u32 flags = *flags_out = j->recovery_flags;
        u16 state_after = journal2_recovery_state(j, 1);
        finish();
        std::string ours = s.image;
        ASSERT_EQ(err, 0);
        // e2fsck stamps the superblock with its write time and what it wrote (0x30, 0x178).
        std::vector<u8> stamp = file_range(theirs, ext_superblock_offset + 0x30, 4);
        patch_bytes(ext_superblock_offset + 0x30, stamp.data(), 4);
        stamp = file_range(theirs, ext_superblock_offset + 0x178, 8);
        patch_bytes(ext_superblock_offset + 0x178, stamp.data(), 8);
        recovered_mark(ours, [](u16 st, const void* c) { return u16((st & ~1u) | *static_cast<const u16*>(c)); },
                       &state_after);
        std::vector<u8> a = file_range(ours, 0, 16384 * 1024), b = file_range(theirs, 0, 16384 * 1024);
        if (flags & (j1_recovery_bad_blocks | j1_recovery_not_replayed)) {
            // After a failed check the checker leaves the log's old sequence, which stale
            // records in the log could match later; ours moves past them. Only that differs.
            u64 at = log_offset(0);
            EXPECT_NE(be32_load(&a[at + log_sb_sequence]), be32_load(&b[at + log_sb_sequence]));
            memcpy(&a[at + log_sb_sequence], &b[at + log_sb_sequence], 4);
            memcpy(&a[at + log_sb_checksum], &b[at + log_sb_checksum], 4);
        }
        EXPECT_TRUE(a == b) << "ours " << err << " flags " << flags << ", e2fsck " << st << ":\n"
                            << out << differences(ours, theirs);
    }
    // Four transactions: two blocks, one block, a revoke of the first block, two more blocks.
    void write_log(const replay_case& c) {
        bs = 1024;
        ASSERT_TRUE(s.make("-t ext4 -b 1024 " + std::string(c.mke2fs), 16384));
        std::string f1 = s.dir + "/two", f2 = s.dir + "/one";
        std::string a(2048, 0), b(1024, 0);
        for (size_t i = 0; i < a.size(); ++i)
            a[i] = char(i * 7 + 1);
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = char(i * 13 + 5);
        write_host_file(f1, a);
        write_host_file(f2, b);
        debugfs_write(s.image, std::string(c.open) + "\njw -b 5000,5001 " + f1 + "\njw -b 5002 " + f2 +
                                   "\njw -r 5000\njw -b 5003,5004 " + f1 + "\njc\n");
        log_blocks = journal_blocks(s.image);
        ASSERT_GT(log_blocks.size(), 16u);
    }
};

TEST_F(journal2_replay, ours_equals_e2fsck) {
    for (const replay_case& c : recipes) {
        for (int f = flip_none; f <= flip_revoke; ++f) {
            SCOPED_TRACE(std::string(c.name) + " flip " + flip_names[f]);
            write_log(c);
            // Log layout: 1 descriptor, 2-3 data, 4 commit; 5 descriptor, 6 data, 7 commit;
            // 8 revoke, 9 commit; 10 descriptor, 11-12 data, 13 commit.
            std::string logdump = s.debugfs("logdump");
            ASSERT_NE(logdump.find("type 5 (revoke table) at block 8"), std::string::npos) << logdump;
            const u32 where[] = {0, 6, 5, 7, 8};
            if (f != flip_none) {
                u8 byte = 0;
                u64 at = log_offset(where[f]) + (f == flip_tagged ? 100 : 40);
                if (f == flip_revoke)
                    at = log_offset(where[f]) + 19;
                std::vector<u8> v = file_range(s.image, at, 1);
                byte = u8(v[0] ^ 0x20);
                patch_bytes(at, &byte, 1);
            }
            u32 flags = 0;
            expect_same_replay(&flags);
            if (strstr(c.open, "-c")) {
                EXPECT_EQ(f != flip_none, flags != 0);
            }
        }
    }
}

// Asynchronous-commit logs with the older commit checksum (debugfs writes no such log: the
// plain one is given the features and its commits their sums). e2fsck replaying all of the
// unflipped log shows the sums are right; a bad sum, in the commit or in a logged block,
// ends the log before that transaction, for the checker and for us. Only a bad one with a
// commit after it marks the volume: on the last transaction it is a torn end.
TEST_F(journal2_replay, async_commit_sums_end_the_log_where_e2fsck_ends_it) {
    enum spoil { intact, without_sums, commit2, commit3, logged_block4 };
    for (int c = intact; c <= logged_block4; ++c) {
        SCOPED_TRACE(c);
        write_log(recipes[0]);
        u8 features[8];
        std::vector<u8> v = file_range(s.image, log_offset(0) + log_sb_compat, 8);
        be32_store(features, be32_load(&v[0]) | log_compat_checksum);
        be32_store(features + 4, be32_load(&v[4]) | log_incompat_async_commit);
        patch_bytes(log_offset(0) + log_sb_compat, features, 8);
        // Transactions' blocks (descriptors and logged blocks) and their commits.
        const std::vector<std::vector<u32>> summed = {{1, 2, 3}, {5, 6}, {}, {10, 11, 12}};
        const u32 commits[] = {4, 7, 9, 13};
        for (u32 t = 0; c != without_sums && t < 4; ++t) {
            u32 sum = ~0u;
            for (u32 b : summed[t]) {
                std::vector<u8> blk = file_range(s.image, log_offset(b), bs);
                sum = crc32_be(sum, blk.data(), bs);
            }
            if ((c == commit2 && t == 1) || (c == commit3 && t == 2))
                sum ^= 0x100;
            u8 tail[8] = {log_sum_crc32, 4, 0, 0};
            be32_store(tail + 4, sum);
            patch_bytes(log_offset(commits[t]) + log_commit_sum_type, tail, 8);
        }
        if (c == logged_block4) {
            u8 byte = 0x5A;
            patch_bytes(log_offset(11) + 200, &byte, 1);
        }
        u32 flags = 0;
        expect_same_replay(&flags);
        EXPECT_EQ(flags != 0, c == commit2 || c == commit3);
    }
}

}  // namespace
}  // namespace kern
