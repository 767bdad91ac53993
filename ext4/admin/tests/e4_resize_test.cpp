// Growing mounted ext4 volumes: the last group finished alone, one described group added,
// growth to a size in flexible-group batches across a descriptor-block boundary, requests
// refused before anything changes, a failed backup copy, and a cut at every write of a resize.
// Judged by e2fsck -fn and by dumpe2fs beside an offline resize2fs of a copy.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <set>

#include "ext4/admin/e4_resize.h"
#include "ext4/tests/e4_volume_fixture.h"
#include "extfs/shared/tests/ext_resize_oracle.h"

namespace kern {
namespace {

class E4Resize : public e4_vol_test {
protected:
    std::string before;
    // A volume of `blocks` blocks on an image file of `device_blocks`; a copy of it unmounted
    // in `before` for the offline comparison.
    void make(const std::string& options, u64 blocks, u64 device_blocks) {
        finish4();
        ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum " + options, blocks));
        u32 bs = 1024u << s.superblock().log_block_size;
        ASSERT_EQ(std::system(("truncate -s " + std::to_string(device_blocks * bs) + " " + s.image).c_str()), 0);
        before = s.dir + "/before.img";
        ASSERT_EQ(std::system(("cp --sparse=always " + s.image + " " + before).c_str()), 0);
        ASSERT_EQ(mount4(), 0) << e2_log_text;
    }
    u64 blocks() { return e4_blocks_count(fs4); }
    // What mke2fs would give the next group: bitmaps and table after its backup area.
    e4_new_group next_group(u32 count = 0) {
        e4_new_group in{};
        in.group = fs4->groups;
        u64 start = e4_group_first_block(fs4, in.group);
        u32 overhead = e4_resize_group_overhead(m->sb, in.group);
        in.block_bitmap = start + overhead;
        in.inode_bitmap = start + overhead + 1;
        in.inode_table = start + overhead + 2;
        in.blocks_count = count ? count : fs4->blocks_per_group;
        return in;
    }
    void expect_clean() {
        finish4();
        std::string out;
        EXPECT_EQ(s.fsck(&out), 0) << out << e2_log_text;
    }
    // Under the one-resize-at-a-time flag, as the control requests call it.
    template <typename F>
    int resizing(F f) {
        int err = e4_resize_start(m->sb);
        if (err)
            return err;
        err = f();
        e4_resize_finish(m->sb);
        return err;
    }
};

TEST_F(E4Resize, GrowingWithinTheLastGroupOnlyExtendsIt) {
    make("-b 1024 -O ^resize_inode", 20000, 24577);
    u32 groups = fs4->groups;
    // No descriptor is needed: the volume without reserved descriptor blocks grows as well.
    ASSERT_EQ(resizing([&] { return e4_resize_to_size(m->sb, 21000); }), 0) << e2_log_text;
    EXPECT_EQ(blocks(), 21000u);
    ASSERT_EQ(e4_resize_group_extend(m->sb, fs4->disk, 22000), 0) << e2_log_text;
    EXPECT_EQ(blocks(), 22000u);
    // Past the group's end the group is finished, with a warning.
    ASSERT_EQ(e4_resize_group_extend(m->sb, fs4->disk, 30000), 0);
    EXPECT_EQ(blocks(), 24577u);
    EXPECT_TRUE(logged("will only finish group")) << e2_log_text;
    EXPECT_EQ(fs4->groups, groups);
    struct refusal {
        const char* what;
        int got, want;
    };
    const refusal cases[] = {
        {"extend a full group", e4_resize_group_extend(m->sb, fs4->disk, 30000), -eperm},
        {"extend smaller", e4_resize_group_extend(m->sb, fs4->disk, 24000), -einval},
        {"extend to the same size", e4_resize_group_extend(m->sb, fs4->disk, 24577), 0},
        {"resize smaller", e4_resize_to_size(m->sb, 24000), -einval},
        {"resize to the same size", e4_resize_to_size(m->sb, 24577), 0},
        {"resize past the device", e4_resize_to_size(m->sb, 30000), -enospc},
    };
    for (const refusal& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(blocks(), 24577u);
    expect_clean();
    EXPECT_EQ(resize_counts(s.image), resize_offline_counts(before, 24577));
}

TEST_F(E4Resize, GrowingToASizeAcrossADescriptorBlockMatchesAnOfflineResize) {
    // 16 descriptors fill a 1 KiB block: from 30 groups to 37 (the last one partial) takes a
    // reserved descriptor block; on 4 KiB blocks group 9 holds backups.
    struct geometry {
        const char* options;
        u64 from, to, grown;
    };
    const geometry cases[] = {
        {"-b 1024 -g 1024 -N 1024 -G 4 -E resize=131072", 30 * 1024 + 1, 36 * 1024 + 500, 36 * 1024 + 500},
        {"-b 1024 -g 1024 -N 1024 -O ^flex_bg,uninit_bg -E resize=131072", 20 * 1024 + 700, 36 * 1024 + 1,
         36 * 1024 + 1},
        {"-b 4096 -g 4096 -N 512 -O ^flex_bg", 6 * 4096, 9 * 4096 + 1000, 9 * 4096 + 1000},
        // A last group too short for its backups and tables is left out.
        {"-b 4096 -g 4096 -N 512 -O ^flex_bg", 6 * 4096, 9 * 4096 + 100, 9 * 4096},
    };
    for (const geometry& g : cases) {
        SCOPED_TRACE(g.options);
        make(g.options, g.from, g.to);
        u32 reserved = fs4->disk->reserved_desc_blocks;
        u32 descs = fs4->desc_blocks;
        ASSERT_EQ(resizing([&] { return e4_resize_to_size(m->sb, g.to); }), 0) << e2_log_text;
        e2_log_text.clear();
        EXPECT_EQ(blocks(), g.grown);
        u32 want_descs = (fs4->groups + fs4->descs_per_block - 1) / fs4->descs_per_block;
        EXPECT_EQ(fs4->desc_blocks, want_descs);
        EXPECT_EQ(fs4->disk->reserved_desc_blocks, reserved - (want_descs - descs));
        expect_clean();
        EXPECT_EQ(resize_counts(s.image), resize_offline_counts(before, g.to));
    }
}

TEST_F(E4Resize, AnAddedGroupIsCheckedAndItsTableZeroed) {
    make("-b 1024 -g 1024 -N 512 -O ^flex_bg -E resize=131072", 31 * 1024 + 1, 34 * 1024 + 1);
    // Old bytes where the new groups go: nothing of them may look like inodes or free space.
    {
        std::string junk = s.dir + "/junk";
        ASSERT_EQ(std::system(("head -c " + std::to_string(3 * 1024 * 1024) + " /dev/zero | tr '\\0' '\\252' > " + junk +
                               " && dd if=" + junk + " of=" + s.image + " bs=1024 seek=" + std::to_string(31 * 1024 + 1) +
                               " conv=notrunc status=none")
                                  .c_str()),
                  0);
        finish4();
        ASSERT_EQ(mount4(), 0);
    }
    struct bad_case {
        const char* what;
        void (*change)(e4_new_group& in);
    };
    const bad_case cases[] = {
        {"not the next group", [](e4_new_group& in) { in.group += 1; }},
        {"reserved above a fifth", [](e4_new_group& in) { in.reserved_blocks = u16(in.blocks_count / 5 + 1); }},
        {"bitmaps the same", [](e4_new_group& in) { in.inode_bitmap = in.block_bitmap; }},
        {"bitmap in the table", [](e4_new_group& in) { in.block_bitmap = in.inode_table + 1; }},
        {"bitmap in the backup area", [](e4_new_group& in) { in.inode_bitmap = in.block_bitmap - 1; }},
        {"table past the end", [](e4_new_group& in) { in.inode_table = in.block_bitmap + in.blocks_count - 2; }},
        {"too small for its table", [](e4_new_group& in) { in.blocks_count = 5; }},
        {"larger than a group", [](e4_new_group& in) { in.blocks_count += 1; }},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.what);
        e4_new_group in = next_group();
        c.change(in);
        EXPECT_EQ(e4_resize_group_add(m->sb, &in), -einval);
        EXPECT_EQ(fs4->groups, 31u);
    }
    // Group 32 starts a descriptor block (of 16 or 32 descriptors), 33 is partial.
    for (u32 g = 31; g < 34; ++g) {
        SCOPED_TRACE(g);
        e4_new_group in = next_group(g == 33 ? 700 : 0);
        ASSERT_EQ(e4_resize_group_add(m->sb, &in), 0) << e2_log_text;
        EXPECT_EQ(fs4->groups, g + 1);
    }
    EXPECT_EQ(fs4->desc_blocks, (34 + fs4->descs_per_block - 1) / fs4->descs_per_block);
    u64 grown = blocks();
    expect_clean();
    EXPECT_EQ(resize_counts(s.image), resize_offline_counts(before, grown));
}

TEST_F(E4Resize, RefusalsComeBeforeAnyChange) {
    // Without reserved descriptor blocks the next descriptor block cannot be had.
    make("-b 1024 -g 1024 -N 512 -O ^resize_inode", 30 * 1024 + 525, 34 * 1024 + 1);
    EXPECT_EQ(resizing([&] { return e4_resize_to_size(m->sb, 34 * 1024 + 1); }), -eperm);
    EXPECT_TRUE(logged("No reserved GDT blocks")) << e2_log_text;
    e4_new_group in = next_group();
    EXPECT_EQ(e4_resize_group_add(m->sb, &in), -einval);  // the last group is not full yet
    EXPECT_EQ(fs4->groups, 31u);
    // One resize at a time, by the privileged only, on a volume without recorded errors.
    ASSERT_EQ(e4_resize_start(m->sb), 0);
    EXPECT_EQ(e4_resize_start(m->sb), -ebusy);
    e4_resize_finish(m->sb);
    become(1000, 1000, false);
    EXPECT_EQ(e4_resize_start(m->sb), -eperm);
    become(0, 0, true);
    fs4->mount_state |= e4_state_errors;
    EXPECT_EQ(e4_resize_start(m->sb), -eperm);
    fs4->mount_state &= u16(~e4_state_errors);
    // Layouts not grown here.
    fs4->disk->incompat_features |= ext_incompat_meta_bg;
    EXPECT_EQ(e4_resize_to_size(m->sb, 32 * 1024), -eopnotsupp);
    fs4->disk->incompat_features &= ~ext_incompat_meta_bg;
    fs4->disk->ro_compat_features |= ext_ro_compat_bigalloc;
    EXPECT_EQ(e4_resize_group_extend(m->sb, fs4->disk, 32 * 1024), -eopnotsupp);
    fs4->disk->ro_compat_features &= ~ext_ro_compat_bigalloc;
    EXPECT_EQ(blocks(), 30u * 1024 + 525);
    expect_clean();
    std::map<std::string, std::string> start = resize_counts(before);
    EXPECT_EQ(resize_counts(s.image), start);
    // A batch whose handle a small journal cannot hold: refused before the last group grows.
    make("-b 1024 -g 1024 -N 512 -J size=1", 30 * 1024 + 525, 34 * 1024 + 1);
    ASSERT_GT(fs4->disk->reserved_desc_blocks + 4u, fs4->journal->max_credits);
    EXPECT_EQ(resizing([&] { return e4_resize_to_size(m->sb, 34 * 1024 + 1); }), -enospc);
    EXPECT_TRUE(logged("journal credits")) << e2_log_text;
    EXPECT_EQ(blocks(), 30u * 1024 + 525);
}

TEST_F(E4Resize, AFailedBackupCopyKeepsTheGrowthAndAsksForACheck) {
    make("-b 1024", 3 * 8192 + 1, 4 * 8192 + 1);
    // Copies past the device's end cannot be had: the update fails at group 1.
    e4_resize_backups_update(m->sb, 1u << 30, fs4->disk, sizeof(e4_disk_superblock));
    EXPECT_TRUE(logged("can't update backup")) << e2_log_text;
    EXPECT_FALSE(fs4->disk->state & ext_state_clean);
    ASSERT_EQ(resizing([&] { return e4_resize_to_size(m->sb, 4 * 8192 + 1); }), 0) << e2_log_text;
    EXPECT_FALSE(fs4->mount_state & ext_state_clean);
    finish4();
    EXPECT_EQ(resize_counts(s.image)["groups"], "4");
    (void)shell_output("e2fsck -fy " + s.image + " 2>&1");
    std::string out;
    EXPECT_EQ(s.fsck(&out), 0) << out;
}

TEST_F(E4Resize, EveryCutOfAResizeRecoversToTheOldOrTheNewSize) {
    // Finishing group 29, a batch of group 31 alone (it ends a flexible group) and one of
    // 32-35, which takes a reserved descriptor block.
    make("-b 1024 -g 1024 -N 512 -G 4 -J size=1 -E resize=131072", 30 * 1024 + 300, 36 * 1024 + 1);
    finish4();
    std::string base = s.dir + "/base.img", work = s.dir + "/cut.img";
    ASSERT_EQ(std::system(("cp --sparse=always " + s.image + " " + base).c_str()), 0);
    open_device();
    disk->keep_data = true;
    ASSERT_EQ(mount4(), 0);
    ASSERT_EQ(resizing([&] { return e4_resize_to_size(m->sb, 36 * 1024 + 1); }), 0) << e2_log_text;
    ASSERT_EQ(e4_commit_force(m->sb), 0);
    umount4();
    std::vector<file_block_log_entry> log = disk->log;
    close_device();
    std::set<std::string> sizes = {std::to_string(30 * 1024 + 300), std::to_string(31 * 1024 + 1),
                                   std::to_string(32 * 1024 + 1), std::to_string(36 * 1024 + 1)};
    resize_cuts_check(base, work, log, sizes, std::to_string(36 * 1024 + 1));
}

}  // namespace
}  // namespace kern
