// Statistics: the 32-bit record's overflow rule and the flags word from mount and superblock.
#include <gtest/gtest.h>

#include "vfs/objects/fs_statistics.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/superblock.h"

namespace kern {
namespace {

TEST(fs_statistics, narrow_copy_refuses_what_does_not_fit) {
    fs_stats_record base{};
    base.type = 0xef53;
    base.block_size = 4096;
    base.blocks = 1000;
    base.files = 10;
    // The block counts sit on either side of the 32-bit limit: 0xffffffff still fits, 2^32 is the
    // first that does not. For files, 2^32 is refused although the larger ~0 passes, so the
    // exemption covers the all-ones value, not big counts in general.
    struct {
        u64 blocks, files;
        s32 fragment;
        int result;
    } cases[] = {
        {1000, 10, 4096, 0},
        {u64(1) << 32, 10, 4096, -eoverflow},  // 2^32 blocks
        {0xffffffff, 10, 4096, 0},
        {1000, ~0ull, 4096, 0},               // unknown inode count passes as all ones
        {1000, u64(1) << 32, 4096, -eoverflow},
        {1000, 10, -1, -eoverflow},
    };
    // Each case starts from a fresh copy of the valid base, so a refusal comes from the one field
    // that case pushes out of range.
    for (auto& c : cases) {
        fs_stats_record in = base;
        in.blocks = c.blocks;
        in.files = c.files;
        in.fragment_size = c.fragment;
        fs_statistics_record32 out{};
        EXPECT_EQ(fs_statistics_narrow(&in, &out), c.result) << c.blocks << " " << c.files;
        if (c.result == 0) {
            EXPECT_EQ(out.blocks, u32(c.blocks));
            // For the unknown count the cast turns ~0 into 0xffffffff, so all ones stays all ones
            // in the narrow record.
            EXPECT_EQ(out.files, u32(c.files));
            EXPECT_EQ(out.type, 0xef53u);
        }
    }
}

TEST(fs_statistics, flags_from_mount_and_superblock) {
    EXPECT_EQ(statfs_flags_of(0, 0), statfs_valid);
    // Read-only is given by both arguments and appears once in the result; the comparison is
    // exact, so a stray extra bit fails too.
    EXPECT_EQ(statfs_flags_of(mnt_read_only | mnt_no_exec | mnt_relative_atime, sb_synchronous | sb_read_only),
              statfs_valid | statfs_read_only | statfs_no_exec | statfs_relative_atime | statfs_synchronous);
    EXPECT_EQ(statfs_flags_of(mnt_no_setid | mnt_no_dev | mnt_no_atime | mnt_no_dir_atime, sb_mandatory_locks),
              statfs_valid | 0x2u | 0x4u | 0x400u | 0x800u | 0x40u);
}

}  // namespace
}  // namespace kern
