// Loading the ext2 per-mount record from mke2fs images: the geometry against dumpe2fs, the
// matrix of superblocks and options that mount or not, and what the mount writes back.
#include "extfs/ext2/e2_disk_check.h"
#include "extfs/ext2/tests/e2_fixture.h"

// An EXPECT under an unbraced if is meant as it reads.
#pragma GCC diagnostic ignored "-Wdangling-else"

namespace kern {
namespace {

using e2_mount = e2_test;

TEST_F(e2_mount, geometry_and_totals_match_dumpe2fs) {
    // The cases vary the block size, the inode size and the descriptor layout. Revision 0 has no
    // inode size or first inode fields, hence the fallbacks to 128 and 11 below when dumpe2fs
    // prints no such line.
    const char* cases[] = {"-t ext2 -b 1024", "-t ext2 -b 2048 -r 0", "-t ext2 -b 4096 -I 256",
                           "-t ext2 -b 1024 -g 1024 -O meta_bg,^resize_inode"};
    for (const char* opts : cases) {
        SCOPED_TRACE(opts);
        // Without this, load() would keep using the device opened on the previous image.
        close_device();
        ASSERT_TRUE(s.make(opts, 8192));
        auto f = colon_fields(shell_output("dumpe2fs -h " + s.image));
        ASSERT_EQ(load(), 0) << e2_log_text;
        EXPECT_EQ(fs->block_size, std::stoul(f["Block size"]));
        EXPECT_EQ(fs->inodes_per_group, std::stoul(f["Inodes per group"]));
        EXPECT_EQ(fs->itable_blocks_per_group, std::stoul(f["Inode blocks per group"]));
        EXPECT_EQ(fs->inode_size, f.count("Inode size") ? std::stoul(f["Inode size"]) : 128u);
        EXPECT_EQ(fs->first_inode, f.count("First inode") ? std::stoul(f["First inode"]) : 11u);
        EXPECT_EQ(e2_free_blocks_total(fs), std::stoul(f["Free blocks"]));
        EXPECT_EQ(e2_free_inodes_total(fs), std::stoul(f["Free inodes"]));
        u32 groups = u32(std::stoul(shell_output("dumpe2fs " + s.image + " | grep -c '^Group '")));
        EXPECT_EQ(fs->groups, groups);
        EXPECT_EQ(e2_dirs_total(fs), 2u);  // the root and lost+found
        // The colon in the grep pattern ends the number, so group 1 does not also match group 10.
        for (u32 g = 0; g < fs->groups; ++g) {
            // Where dumpe2fs shows a superblock copy.
            std::string line = shell_output("dumpe2fs " + s.image + " | grep -A1 '^Group " + std::to_string(g) + ":'");
            EXPECT_EQ(e2_group_has_superblock(fs, g) != 0, line.find("superblock at") != std::string::npos) << g;
        }
        // Releasing the record and syncing the device come first, so that the checker reads what
        // the mount wrote.
        unmount();
        int st = s.fsck();
        EXPECT_EQ(st, 0);
    }
}

// One row of the matrix: make a volume with `mkfs`, let `patch` (null for none) alter its
// superblock, then load it with `options` and `sb_flags`. `result` is 0 or a negative error.
// `patch` is a plain function pointer, so the lambdas in the table can't capture anything.
struct mount_case {
    const char* name;
    const char* mkfs;
    void (*patch)(e4_disk_superblock&);
    const char* options;
    u32 sb_flags;
    int result;
    const char* log;  // a piece of the report, or null
};

// Each patch changes a single field of a freshly made volume, so a refusal has one cause. Of the
// inode sizes, 96 is below the minimum of 128, 192 is no power of two and 2048 exceeds the
// 1024-byte block. A 1024-byte bitmap block holds 8192 bits, one fewer than the 8193 inodes asked
// for. The backup superblock sits at 8193 because group 1 starts 8192 blocks after first data
// block 1; 0x2001 is the same number.
const mount_case mount_cases[] = {
    {"filetype and meta groups mount", "-t ext2 -b 1024 -O meta_bg,^resize_inode", nullptr, "", 0, 0, nullptr},
    {"needs-recovery does not", "-t ext2", [](e4_disk_superblock& s) { s.incompat_features |= ext_incompat_recover; },
     "", 0, -einval, "unsupported optional features (4)"},
    {"extents do not", "-t ext4 -O ^has_journal", nullptr, "", 0, -einval, "unsupported optional features"},
    {"huge files only read-only", "-t ext2", [](e4_disk_superblock& s) { s.ro_compat_features |= ext_ro_compat_huge_file; },
     "", 0, -einval, "writable mount"},
    {"huge files read-only", "-t ext2", [](e4_disk_superblock& s) { s.ro_compat_features |= ext_ro_compat_huge_file; },
     "", e2_sb_read_only, 0, nullptr},
    {"inode size 96", "-t ext2 -b 1024", [](e4_disk_superblock& s) { s.inode_size = 96; }, "", 0, -einval, "inode size"},
    {"inode size 192", "-t ext2 -b 1024", [](e4_disk_superblock& s) { s.inode_size = 192; }, "", 0, -einval, "inode size"},
    {"inode size 2048", "-t ext2 -b 1024", [](e4_disk_superblock& s) { s.inode_size = 2048; }, "", 0, -einval, "inode size"},
    {"block size shift out of range", "-t ext2", [](e4_disk_superblock& s) { s.log_block_size = 40; }, "", 0, -einval,
     "block size"},
    {"fragment size shift out of range", "-t ext2", [](e4_disk_superblock& s) { s.log_cluster_size = 33; }, "", 0,
     -einval, "fragment size"},
    {"fragment size differs", "-t ext2 -b 1024", [](e4_disk_superblock& s) { s.log_cluster_size = 1; }, "", 0, -einval,
     "fragment size"},
    {"blocks count at the first data block", "-t ext2 -b 1024", [](e4_disk_superblock& s) { s.blocks_count_lo = 1; },
     "", 0, -einval, "first data block"},
    {"no blocks per group", "-t ext2", [](e4_disk_superblock& s) { s.blocks_per_group = 0; }, "", 0, -einval,
     "not an ext2"},
    {"inodes per group beyond a bitmap", "-t ext2 -b 1024", [](e4_disk_superblock& s) { s.inodes_per_group = 8193; },
     "", 0, -einval, "per-group"},
    {"bad magic", "-t ext2", [](e4_disk_superblock& s) { s.magic = 0x1234; }, "", 0, -einval, "can't find"},
    {"descriptors of groups past the device", "-t ext2 -b 1024",
     [](e4_disk_superblock& s) { s.blocks_count_lo = 8192 * 40; }, "", 0, -einval, "past the end of the device"},
    {"unknown option", "-t ext2", nullptr, "debug,bogus", 0, -einval, "bogus"},
    {"bad number", "-t ext2", nullptr, "resuid=12a", 0, -einval, "resuid=12a"},
    {"empty items", "-t ext2", nullptr, ",,debug,,", 0, 0, nullptr},
    {"location followed by garbage", "-t ext2", nullptr, "sb=12x", 0, -einval, "invalid sb location: sb=12x"},
    {"backup superblock", "-t ext2 -b 1024", nullptr, "sb=8193", 0, 0, nullptr},
    {"backup superblock in hex, then options", "-t ext2 -b 1024", nullptr, "sb=0x2001,nobh", 0, 0, nullptr},
};

TEST_F(e2_mount, mount_matrix) {
    for (const mount_case& c : mount_cases) {
        SCOPED_TRACE(c.name);
        close_device();
        // Cleared after the close and before the load, so a report from an earlier row can't
        // satisfy this one.
        e2_log_text.clear();
        ASSERT_TRUE(s.make(c.mkfs, 16384));
        // The patch goes to the image file, so it has to be in place before the load opens and
        // reads it.
        if (c.patch)
            patch_superblock(c.patch);
        EXPECT_EQ(load(c.options, c.sb_flags), c.result) << e2_log_text;
        if (c.log)
            EXPECT_TRUE(logged(c.log)) << e2_log_text;
        // close_device() left `fs` null, so this also checks that a failed load hands out no
        // record.
        EXPECT_EQ(fs != nullptr, c.result == 0);
    }
}

TEST_F(e2_mount, location_and_options_fill_the_record) {
    ASSERT_TRUE(s.make("-t ext2 -b 1024", 16384));
    // Mounts from the backup copy in group 1 and sets options that differ from the defaults, so
    // that each shows up in the record or in the text printed back.
    ASSERT_EQ(load("sb=8193,grpid,resuid=7,resgid=9,errors=panic,nouid32,oldalloc,noreservation"), 0) << e2_log_text;
    EXPECT_EQ(fs->sb_location, 8193u);
    EXPECT_EQ(fs->sb_buffer->block_number, 8193u);
    EXPECT_EQ(fs->reserved_uid, 7u);
    EXPECT_EQ(fs->reserved_gid, 9u);
    // The three error policies exclude each other: masking all of them must leave the panic bit
    // alone.
    EXPECT_EQ(fs->options & (e2_opt_errors_cont | e2_opt_errors_ro | e2_opt_errors_panic), e2_opt_errors_panic);
    EXPECT_EQ(fs->options & e2_opt_reservation, 0u);
    char text[256];
    e2_options_show(fs, text, sizeof text);
    EXPECT_STREQ(text, "sb=8193,grpid,resuid=7,resgid=9,errors=panic,nouid32,oldalloc,noreservation");
    // A remount with a bad option keeps everything as it was.
    u32 flags = e2_flags(fs);
    // The bad number must leave both the group set by the mount and the cleared reservation bit
    // untouched.
    EXPECT_EQ(e2_fs_remount_options(fs, &flags, "resgid=x"), -einval);
    EXPECT_EQ(fs->reserved_gid, 9u);
    EXPECT_EQ(fs->options & e2_opt_reservation, 0u);
    unmount();

    // A 2048-byte-block volume: the superblock is the second half of block 0.
    close_device();
    // The superblock is at byte 1024 whatever the block size. With 2048-byte blocks, 1024 / 2048
    // gives block 0 and the remainder gives offset 1024 within its buffer.
    ASSERT_TRUE(s.make("-t ext2 -b 2048", 8192));
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(fs->sb_buffer->block_number, 0u);
    EXPECT_EQ(reinterpret_cast<u8*>(fs->disk) - static_cast<u8*>(buffer_address(fs->sb_buffer)), 1024);
    // The default error behaviour of mke2fs's volumes is continue.
    e2_options_show(fs, text, sizeof text);
    EXPECT_STREQ(text, "errors=continue");
}

// The argument is the block size as a shift: 10 for 1024, 11 for 2048, 12 for 4096.
TEST_F(e2_mount, max_file_size_by_block_size) {
    // 1024 and 2048: the map's reach; 4096: the 32-bit sector count's.
    auto reach = [](u64 bs) { u64 a = bs / 4; return (12 + a + a * a + a * a * a) * bs; };
    // A block holds bs / 4 pointers, so the map reaches 12 direct blocks plus one, two and three
    // levels of indirection. For 1024 that is 12 + 256 + 65536 + 16777216 = 16843020 blocks.
    EXPECT_EQ(u64(e2_max_file_size(10)), reach(1024));
    EXPECT_EQ(u64(e2_max_file_size(11)), reach(2048));
    EXPECT_LT(u64(e2_max_file_size(12)), reach(4096));
    // The inode counts 512-byte sectors in 32 bits, eight to a block, which allows 536870911
    // blocks. The map's own blocks count too: 1 for the single level, 1 + 1024 for the double and
    // 1 + 1024 + 1024 * 1024 for the triple, 1050627 together, leaving 535820284 for data.
    EXPECT_EQ(u64(e2_max_file_size(12)), ((0xffffffffull >> 3) - (3 + 2 * 1024 + 1024ull * 1024)) * 4096);
}

TEST_F(e2_mount, read_write_mount_counts_and_unmount_writes_the_state_back) {
    ASSERT_TRUE(s.make("-t ext2 -b 1024", 8192));
    // A maximum of 0 stands for unset and is replaced by 20, while the mount count goes from 4 to
    // 5.
    patch_superblock([](e4_disk_superblock& sb) {
        sb.max_mount_count = 0;
        sb.mount_count = 4;
    });
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(e2_mount_checks(fs, fs->disk, 0), 0);
    e2_super_mark_dirty(fs);
    // While mounted read-write the volume is recorded as not clean.
    close_device();
    // Read from the image file, so the device has to be closed first for the writes to be there.
    e4_disk_superblock sb = s.superblock();
    EXPECT_EQ(sb.max_mount_count, 20);
    EXPECT_EQ(sb.mount_count, 5);
    EXPECT_EQ(sb.state, ext_state_clean);
    EXPECT_EQ(s.fsck(), 0);

    // An unclean volume mounts with a warning; a maximum of -1 never warns.
    patch_superblock([](e4_disk_superblock& sb) {
        // State 0 lacks the clean bit, which brings the "unchecked" warning. The count of 999
        // would pass any ordinary maximum, so silence about it shows that -1 turns that check off.
        sb.state = 0;
        sb.max_mount_count = -1;
        sb.mount_count = 999;
    });
    e2_log_text.clear();
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(e2_mount_checks(fs, fs->disk, 0), 0);
    EXPECT_TRUE(logged("unchecked")) << e2_log_text;
    EXPECT_FALSE(logged("maximal mount count"));
    EXPECT_EQ(fs->disk->max_mount_count, -1);
    unmount();
    EXPECT_EQ(s.superblock().state, 0);  // the state it was mounted with
}

TEST_F(e2_mount, error_policy) {
    ASSERT_TRUE(s.make("-t ext2 -b 1024", 8192));
    ASSERT_EQ(load("errors=remount-ro"), 0);
    // Under remount-ro the error is logged, the mount turns read-only and the error bit reaches
    // the image before the call returns, which the read of the superblock below checks while still
    // mounted.
    e2_fs_error(fs, "test_site", "something broke at %u", 42u);
    EXPECT_TRUE(e2_read_only(fs));
    EXPECT_TRUE(logged("test_site: something broke at 42")) << e2_log_text;
    EXPECT_TRUE(logged("remounting file system read-only"));
    EXPECT_EQ(s.superblock().state & ext_state_errors, ext_state_errors);  // written at once
    close_device();
    auto f = colon_fields(shell_output("dumpe2fs -h " + s.image));
    EXPECT_NE(f["Filesystem state"].find("with errors"), std::string::npos) << f["Filesystem state"];

    ASSERT_TRUE(s.make("-t ext2 -b 1024", 8192));
    ASSERT_EQ(load("errors=continue"), 0);
    e2_fs_error(fs, "test_site", "again");
    EXPECT_FALSE(e2_read_only(fs));
    // The bit is also kept in the state remembered from the mount, so the unmount writes it back
    // instead of a clean state.
    EXPECT_EQ(fs->mount_state & ext_state_errors, ext_state_errors);
    unmount();
    EXPECT_EQ(s.superblock().state & ext_state_errors, ext_state_errors);  // kept until a check
}

TEST_F(e2_mount, remount_between_read_only_and_read_write) {
    ASSERT_TRUE(s.make("-t ext2 -b 1024", 8192));
    ASSERT_EQ(load("", e2_sb_read_only), 0);
    u32 flags = 0;
    // Set only in the loaded superblock: a read-only mount tolerates this feature, but the switch
    // to read-write (flags 0) must be refused.
    fs->disk->ro_compat_features |= ext_ro_compat_huge_file;
    EXPECT_EQ(e2_fs_remount_options(fs, &flags, "debug"), -erofs);
    EXPECT_TRUE(e2_read_only(fs));
    EXPECT_EQ(fs->options & e2_opt_debug, 0u);  // restored with the rest
    // With the feature gone again, the same switch succeeds.
    fs->disk->ro_compat_features &= ~ext_ro_compat_huge_file;
    EXPECT_EQ(e2_fs_remount_options(fs, &flags, ""), 0);
    EXPECT_FALSE(e2_read_only(fs));
    // Read from the image while mounted, so the remount itself must have written the state; going
    // back to read-only below has to restore the clean bit the same way.
    EXPECT_EQ(s.superblock().state & ext_state_clean, 0);  // synced as in use
    flags = e2_sb_read_only;
    EXPECT_EQ(e2_fs_remount_options(fs, &flags, ""), 0);
    EXPECT_TRUE(e2_read_only(fs));
    EXPECT_EQ(s.superblock().state & ext_state_clean, ext_state_clean);
    close_device();
    EXPECT_EQ(s.fsck(), 0);
}

TEST_F(e2_mount, statistics_overhead) {
    ASSERT_TRUE(s.make("-t ext2 -b 1024 -g 2048 -N 1024", 8192));
    ASSERT_EQ(load(), 0);
    // Four groups: superblock copies in 0, 1 and 3, with one descriptor block each; every
    // group has its bitmaps and inode table.
    EXPECT_EQ(e2_stats_overhead(fs), 1 + 3 * 2 + 4 * (fs->itable_blocks_per_group + 2));
    unmount();
    close_device();
    // The same volume is loaded again, so only the option accounts for the overhead dropping to 0.
    ASSERT_EQ(load("minixdf"), 0);
    EXPECT_EQ(e2_stats_overhead(fs), 0u);
}

}  // namespace
}  // namespace kern
