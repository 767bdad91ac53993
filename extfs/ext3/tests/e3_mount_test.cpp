// ext3 mounts of mke2fs images: the matrix of volumes and options that mount or not (with
// the data mode each ends in), statistics beside dumpe2fs, remount's refusals, and what an
// unmount leaves for e2fsck.
#include "extfs/ext3/tests/e3_fixture.h"
#include "vfs/objects/fs_stats.h"

// An EXPECT under an unbraced if is meant as it reads.
#pragma GCC diagnostic ignored "-Wdangling-else"

namespace kern {
namespace {

using e3_mount = e3_test;

// One row of the matrix: how the volume is made, a change to its superblock before the mount, what
// it is mounted with and what must come back. Rows that expect a refusal leave the data mode and
// ticks at 0, since those are compared after a successful mount alone.
struct mount_case {
    const char* name;
    const char* mkfs;
    void (*patch)(e4_disk_superblock&);
    const char* options;
    u32 flags;
    int result;
    u32 data_mode;      // when mounted
    // Hundredths of a second: commit=7 is expected as 700. A row without a commit option expects
    // 0, which differs from commit=0, where the interval becomes 500.
    u32 commit_ticks;   // when mounted
    const char* log;    // a piece of the report, or null
};

// A null patch leaves the volume as mke2fs made it. Some rows carry numbers too large for 32-bit
// arithmetic: 50000000 seconds are 5000000000 ticks, past the 4294967295 that 32 bits hold; a
// shift of 24 makes blocks of 1024 << 24, or 2^34 bytes; a shift of 33 is wider than a 32-bit
// value. A shift of 3 overflows nothing but gives 8192-byte blocks, which are refused too.
const mount_case cases[] = {
    {"1k defaults to ordered", "-t ext3 -b 1024", nullptr, "", 0, 0, e3_opt_data_ordered, 0, "ordered data mode"},
    {"4k write-back asked", "-t ext3 -b 4096", nullptr, "data=writeback", 0, 0, e3_opt_data_writeback, 0, nullptr},
    {"journalled asked", "-t ext3 -b 1024", nullptr, "data=journal", 0, 0, e3_opt_data_journal, 0, nullptr},
    {"write-back as the volume's default", "-t ext3 -b 1024",
     [](e4_disk_superblock& s) { s.default_mount_options |= 0x60; }, "", 0, 0, e3_opt_data_writeback, 0, nullptr},
    {"commit=0 is five seconds", "-t ext3", nullptr, "commit=0", 0, 0, e3_opt_data_ordered, 500, nullptr},
    {"commit=7", "-t ext3", nullptr, "commit=7", 0, 0, e3_opt_data_ordered, 700, nullptr},
    {"commit past 32 bits of ticks", "-t ext3", nullptr, "commit=50000000", 0, -einval, 0, 0, "commit=50000000"},
    {"negative commit", "-t ext3", nullptr, "commit=-1", 0, -einval, 0, 0, nullptr},
    {"unknown option", "-t ext3", nullptr, "frobnicate", 0, -einval, 0, 0, "frobnicate"},
    {"number that does not parse", "-t ext3", nullptr, "resuid=12x", 0, -einval, 0, 0, nullptr},
    {"resize only on remount", "-t ext3", nullptr, "resize=100000", 0, -einval, 0, 0, "remount"},
    {"noload without a journal inode", "-t ext3", nullptr, "noload", 0, -einval, 0, 0, "no journal"},
    {"no journal at all", "-t ext2", nullptr, "", 0, -einval, 0, 0, "no journal"},
    {"both journal inode and device", "-t ext3", [](e4_disk_superblock& s) { s.journal_device = 0x700001; }, "", 0,
     -einval, 0, 0, "both"},
    {"journal inode not a file", "-t ext3", [](e4_disk_superblock& s) { s.journal_inode = 2; }, "", 0, -einval, 0, 0,
     "journal"},
    {"8 KB blocks", "-t ext3 -b 1024", [](e4_disk_superblock& s) { s.log_block_size = 3; }, "", 0, -einval, 0, 0,
     nullptr},
    {"block size shift of 24", "-t ext3", [](e4_disk_superblock& s) { s.log_block_size = 24; }, "", 0, -einval, 0, 0,
     nullptr},
    {"fragment size shift of 33", "-t ext3 -b 1024", [](e4_disk_superblock& s) { s.log_cluster_size = 33; }, "", 0,
     -einval, 0, 0, nullptr},
    {"superblock location past the device", "-t ext3", nullptr, "sb=99999999", 0, -einval, 0, 0, nullptr},
    {"blocks count at the first data block", "-t ext3 -b 1024", [](e4_disk_superblock& s) { s.blocks_count_lo = 1; },
     "", 0, -einval, 0, 0, nullptr},
    {"blocks count past the device", "-t ext3 -b 1024", [](e4_disk_superblock& s) { s.blocks_count_lo = 1u << 30; },
     "", 0, -einval, 0, 0, "past the end of the device"},
    {"first data block 0 with 1 KB blocks", "-t ext3 -b 1024",
     [](e4_disk_superblock& s) { s.first_data_block = 0; }, "", 0, -einval, 0, 0, "first data block"},
    {"first data block 1 with 4 KB blocks", "-t ext3 -b 4096",
     [](e4_disk_superblock& s) { s.first_data_block = 1; }, "", 0, -einval, 0, 0, "first data block"},
    {"unknown incompatible feature", "-t ext3", [](e4_disk_superblock& s) { s.incompat_features |= 0x40; }, "", 0,
     -einval, 0, 0, "unsupported optional features"},
    {"extents refused", "-t ext4", nullptr, "", 0, -einval, 0, 0, nullptr},
    {"read-only mount", "-t ext3 -b 4096", nullptr, "", sb_read_only, 0, e3_opt_data_ordered, 0, nullptr},
};

// Each row gets a volume of its own, so a patched superblock does not reach the next one. The
// result is compared first, then the report, and a mount that succeeded is followed through its
// unmount to e2fsck.
TEST_F(e3_mount, matrix_of_volumes_and_options) {
    for (const mount_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last row's mount and device are let go before make writes the image anew.
        umount3();
        close_device();
        // Without this a message from an earlier row could satisfy this row's expected report.
        e2_log_text.clear();
        ASSERT_TRUE(s.make(c.mkfs, 16384));
        if (c.patch)
            patch_superblock(c.patch);
        long r = mount3(c.options, c.flags);
        EXPECT_EQ(r, c.result) << e2_log_text;
        if (c.log)
            EXPECT_TRUE(logged(c.log)) << e2_log_text;
        // Goes by what the mount returned, so a row that mounts against expectation still has its
        // state compared and is unmounted.
        if (r == 0) {
            EXPECT_EQ(e3_data_mode(fs3), c.data_mode);
            EXPECT_EQ(fs3->commit_interval, c.commit_ticks);
            EXPECT_NE(fs3->journal, nullptr);
            EXPECT_EQ(bool(m->sb->flags & sb_read_only), bool(c.flags & sb_read_only));
            // A writable mount marks the volume as needing recovery while it is in use, so that a
            // crash leads to a replay. The unmount must take the flag off the image again.
            if (!(c.flags & sb_read_only))
                EXPECT_TRUE(s.superblock().incompat_features & ext_incompat_recover);
            finish3();
            EXPECT_FALSE(s.superblock().incompat_features & ext_incompat_recover);
            std::string out;
            EXPECT_EQ(s.fsck(&out), 0) << out;
        }
    }
}

// Journalled data is the mode a log without revoke records is given when the options name none.
// Asking for ordered on the same volume is refused with a report, not quietly changed.
TEST_F(e3_mount, journal_without_revoke_gets_journalled_data_and_refuses_ordered) {
    ASSERT_TRUE(s.make("-t ext3 -b 1024", 8192));
    // The log superblock is the journal inode's first block: make it the first version,
    // which has no revoke records.
    std::string st = s.debugfs("bmap <8> 0");
    // debugfs prints the physical block that holds the journal's block 0; times the 1024-byte
    // block size it is the byte offset in the image.
    u64 block = std::stoull(trim(st));
    std::vector<u8> jsb = file_range(s.image, block * 1024, 1024);
    // The log's fields are big-endian, so index 7 is the low byte of the 32-bit block type that
    // starts at offset 4.
    jsb[0x07] = 3;
    patch_bytes(block * 1024, jsb.data(), jsb.size());
    ASSERT_EQ(mount3(""), 0) << e2_log_text;
    EXPECT_EQ(e3_data_mode(fs3), e3_opt_data_journal);
    umount3();
    EXPECT_EQ(mount3("data=ordered"), -einval);
    EXPECT_TRUE(logged("does not support"));
}

TEST_F(e3_mount, statistics_match_dumpe2fs) {
    for (const char* mk : {"-t ext3 -b 1024", "-t ext3 -b 4096 -m 10"}) {
        SCOPED_TRACE(mk);
        umount3();
        close_device();
        ASSERT_TRUE(s.make(mk, 16384));
        // Taken before the mount, so the expected counts are those mke2fs left.
        auto f = colon_fields(shell_output("dumpe2fs -h " + s.image));
        ASSERT_EQ(mount3(""), 0) << e2_log_text;
        fs_stats_record st{};
        ASSERT_EQ(m->sb->ops->statfs(m->sb->root, &st), 0);
        EXPECT_EQ(st.type, ext_super_magic);
        EXPECT_EQ(u32(st.block_size), std::stoul(f["Block size"]));
        EXPECT_EQ(st.free_blocks, std::stoull(f["Free blocks"]));
        EXPECT_EQ(st.free_files, std::stoull(f["Free inodes"]));
        EXPECT_EQ(st.files, std::stoull(f["Inode count"]));
        // The second volume reserves 10 per cent of its blocks instead of mke2fs's usual 5, so the
        // subtraction is tried with two different reserves.
        u64 reserved = std::stoull(f["Reserved block count"]);
        EXPECT_EQ(st.available_blocks, st.free_blocks - reserved);
        // The overhead: everything but the data blocks of the groups.
        EXPECT_LT(st.blocks, std::stoull(f["Block count"]));
        umount3();
        // With minixdf the overhead is not subtracted, so the total equals the superblock's own
        // block count.
        ASSERT_EQ(mount3("minixdf"), 0);
        ASSERT_EQ(m->sb->ops->statfs(m->sb->root, &st), 0);
        EXPECT_EQ(st.blocks, std::stoull(f["Block count"]));
        finish3();
    }
}

TEST_F(e3_mount, remount_refuses_a_new_data_mode_and_keeps_the_options) {
    ASSERT_TRUE(s.make("-t ext3", 8192));
    ASSERT_EQ(mount3("commit=9,errors=continue"), 0);
    u32 options = fs3->options;
    u32 flags = m->sb->flags;
    // The new commit interval comes in the same text as the refused data mode and must not be
    // applied by itself: the interval stays at the 900 ticks of commit=9 and does not become 300.
    char text[] = "data=journal,commit=3";
    EXPECT_EQ(m->sb->ops->remount_fs(m->sb, &flags, text), -einval);
    EXPECT_EQ(fs3->options, options);
    EXPECT_EQ(fs3->commit_interval, 900u);
    // Naming the mode already in use is no change and is accepted.
    char same[] = "data=ordered";
    EXPECT_EQ(m->sb->ops->remount_fs(m->sb, &flags, same), 0);
    char journal[] = "journal=update";
    EXPECT_EQ(m->sb->ops->remount_fs(m->sb, &flags, journal), -einval);
    finish3();
    EXPECT_EQ(s.fsck(), 0);
}

TEST_F(e3_mount, options_shown_are_those_that_differ) {
    ASSERT_TRUE(s.make("-t ext3", 8192));
    ASSERT_EQ(mount3("noreservation,commit=12,errors=panic,resuid=7"), 0);
    char text[320];
    e3_options_show(fs3, text, sizeof text);
    std::string t = text;
    // data=ordered and barrier=1 were not asked for, yet they are shown. Each piece is searched
    // for by itself, so their order in the text does not matter.
    for (const char* want : {"noreservation", "commit=12", "errors=panic", "resuid=7", "data=ordered", "barrier=1"})
        EXPECT_NE(t.find(want), std::string::npos) << t << " lacks " << want;
    finish3();
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

TEST_F(e3_test, freeze_clears_needs_recovery_and_thaw_sets_it) {
    ASSERT_TRUE(s.make("-t ext3", 8192));
    ASSERT_EQ(mount3(""), 0);
    // Checked first, so that the flag found clear after the freeze is a change and not the state
    // the mount began with.
    ASSERT_TRUE(fs3->e2.disk->incompat_features & ext_incompat_recover);
    ASSERT_EQ(m->sb->ops->freeze_fs(m->sb), 0);
    // What the disk holds now needs no recovery: the log is empty and every block home.
    EXPECT_FALSE(s.superblock().incompat_features & ext_incompat_recover);
    // Changes may follow a thaw, so the flag has to be back on the disk by the time the call
    // returns.
    EXPECT_EQ(m->sb->ops->unfreeze_fs(m->sb), 0);
    EXPECT_TRUE(s.superblock().incompat_features & ext_incompat_recover);
    finish3();
    EXPECT_EQ(s.fsck(), 0);
    // A read-only mount freezes and thaws as nothing.
    ASSERT_EQ(mount3("", sb_read_only), 0);
    EXPECT_EQ(m->sb->ops->freeze_fs(m->sb), 0);
    EXPECT_EQ(m->sb->ops->unfreeze_fs(m->sb), 0);
    finish3();
}

}  // namespace
}  // namespace kern
