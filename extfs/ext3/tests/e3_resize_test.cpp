// Growing mounted ext3 volumes: the last group finished, whole groups added (a plain one, a
// backup group whose reserved descriptor blocks the resize inode must list, the first group of
// a new descriptor block), requests refused before anything changes, and a cut at every write
// of a resize. Judged by e2fsck -fn and by dumpe2fs beside an offline resize2fs of a copy.
#include <map>

#include "extfs/ext2/e2_disk_check.h"
#include "extfs/ext3/e3_resize.h"
#include "extfs/ext3/tests/e3_names_fixture.h"
#include "extfs/shared/tests/ext_resize_oracle.h"

// An EXPECT under an unbraced if is meant as it reads.
#pragma GCC diagnostic ignored "-Wdangling-else"

namespace kern {
namespace {

class e3_resize : public e3_names {
protected:
    // A volume of `blocks` blocks on an image file of `device_blocks`.
    void make(const std::string& options, u32 blocks, u32 device_blocks) {
        umount3();
        close_device();
        ASSERT_TRUE(s.make("-t ext3 " + options, blocks));
        ASSERT_EQ(std::system(("truncate -s " + std::to_string(u64(device_blocks) * block_size()) + " " + s.image).c_str()),
                  0);
        ASSERT_EQ(mount3(), 0) << e2_log_text;
    }
    u32 block_size() const { return 1024u << s.superblock().log_block_size; }
    // The description mke2fs would give the next group: bitmaps and table after its backup area.
    e3_new_group next_group(u32 blocks = 0) {
        e2_fs_info* e2 = &fs3->e2;
        const e4_disk_superblock* d = e2->disk;
        e3_new_group in{};
        in.group = e2->groups;
        u32 start = d->first_data_block + in.group * e2->blocks_per_group;
        u32 overhead = e2_group_has_super_copy(d, in.group) ? 1 + e2->desc_blocks + d->reserved_desc_blocks : 0;
        in.block_bitmap = start + overhead;
        in.inode_bitmap = start + overhead + 1;
        in.inode_table = start + overhead + 2;
        in.blocks_count = blocks ? blocks : e2->blocks_per_group;
        return in;
    }
    std::map<std::string, std::string> offline(const std::string& before, u32 blocks) {
        return resize_offline_counts(before, blocks);
    }
    std::string keep(const std::string& name) {
        std::string path = s.dir + "/" + name;
        EXPECT_EQ(std::system(("cp --sparse=always " + s.image + " " + path).c_str()), 0);
        return path;
    }
    void expect_clean() {
        done();
        std::string out;
        EXPECT_EQ(s.fsck(&out), 0) << out << e2_log_text;
    }
};

TEST_F(e3_resize, extending_the_last_group_stops_at_the_request_or_at_the_group_end) {
    make("-b 1024", 20000, 24577);
    std::string before = s.dir + "/before.img";
    {
        // The same volume, unmounted, for the offline comparison.
        finish3();
        keep("before.img");
        ASSERT_EQ(mount3(), 0);
    }
    // The remount option extends too.
    u32 flags = m->sb->flags;
    char options[] = "resize=21000";
    ASSERT_EQ(m->sb->ops->remount_fs(m->sb, &flags, options), 0) << e2_log_text;
    EXPECT_EQ(fs3->e2.disk->blocks_count_lo, 21000u);
    ASSERT_EQ(e3_resize_group_extend(m->sb, fs3->e2.disk, 22000), 0) << e2_log_text;
    EXPECT_EQ(fs3->e2.disk->blocks_count_lo, 22000u);
    // Past the group's end: the group is finished, with a warning.
    ASSERT_EQ(e3_resize_group_extend(m->sb, fs3->e2.disk, 30000), 0);
    EXPECT_EQ(fs3->e2.disk->blocks_count_lo, 24577u);
    EXPECT_TRUE(logged("only to the end of the last group")) << e2_log_text;
    // A full last group cannot be extended; a smaller count cannot shrink it.
    EXPECT_EQ(e3_resize_group_extend(m->sb, fs3->e2.disk, 30000), -eperm);
    EXPECT_EQ(e3_resize_group_extend(m->sb, fs3->e2.disk, 24000), -ebusy);
    EXPECT_EQ(e3_resize_group_extend(m->sb, fs3->e2.disk, 24577), 0);
    expect_clean();
    EXPECT_EQ(resize_counts(s.image), offline(before, 24577));
}

TEST_F(e3_resize, extending_past_the_device_changes_nothing) {
    make("-b 1024", 20000, 20000);
    EXPECT_EQ(e3_resize_group_extend(m->sb, fs3->e2.disk, 21000), -enospc);
    EXPECT_EQ(fs3->e2.disk->blocks_count_lo, 20000u);
    expect_clean();
    EXPECT_EQ(resize_counts(s.image)["Block count"], "20000");
}

TEST_F(e3_resize, groups_added_one_by_one_match_an_offline_resize) {
    // Three full groups: group 3 holds backups (its reserved descriptor blocks join the resize
    // inode's lists), group 4 none, group 5 again, and the last one is partial.
    struct geometry {
        const char* options;
        u32 per_group, first;
    };
    for (const geometry& g : {geometry{"-b 1024", 8192, 1}, geometry{"-b 4096 -N 2048", 32768, 0}}) {
        SCOPED_TRACE(g.options);
        make(g.options, 3 * g.per_group + g.first, 6 * g.per_group + g.first);
        std::string before = s.dir + "/before.img";
        finish3();
        keep("before.img");
        ASSERT_EQ(mount3(), 0);
        for (u32 group = 3; group < 6; ++group) {
            SCOPED_TRACE(group);
            e3_new_group in = next_group(group == 5 ? 5000 : 0);
            ASSERT_EQ(e3_resize_group_add(m->sb, &in), 0) << e2_log_text;
            EXPECT_EQ(fs3->e2.groups, group + 1);
        }
        u32 total = fs3->e2.disk->blocks_count_lo;
        EXPECT_EQ(total, 5 * g.per_group + g.first + 5000u);
        expect_clean();
        EXPECT_EQ(resize_counts(s.image), offline(before, total));
    }
}

TEST_F(e3_resize, the_first_group_of_a_new_descriptor_block_takes_a_reserved_one) {
    // 32 descriptors fill a 1 KB block: group 32 needs the next one.
    make("-b 1024 -g 1024 -N 512", 32 * 1024 + 1, 34 * 1024 + 1);
    std::string before = s.dir + "/before.img";
    finish3();
    keep("before.img");
    ASSERT_EQ(mount3(), 0);
    u32 reserved = fs3->e2.disk->reserved_desc_blocks;
    for (u32 g = 32; g < 34; ++g) {
        e3_new_group in = next_group();
        ASSERT_EQ(e3_resize_group_add(m->sb, &in), 0) << e2_log_text;
    }
    EXPECT_EQ(fs3->e2.desc_blocks, 2u);
    EXPECT_EQ(fs3->e2.disk->reserved_desc_blocks, reserved - 1);
    expect_clean();
    std::map<std::string, std::string> got = resize_counts(s.image);
    EXPECT_EQ(got["Reserved GDT blocks"], std::to_string(reserved - 1));
    EXPECT_EQ(got, offline(before, 34 * 1024 + 1));
}

TEST_F(e3_resize, directories_spread_into_added_groups) {
    // Top-level directories go to the emptiest groups: the new ones, whose per-group
    // bookkeeping must have grown with them.
    make("-b 1024 -g 1024 -N 512", 31 * 1024 + 1, 40 * 1024 + 1);
    for (u32 g = 31; g < 40; ++g) {
        e3_new_group in = next_group();
        ASSERT_EQ(e3_resize_group_add(m->sb, &in), 0) << e2_log_text;
    }
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(mkdir(m->root, "top" + std::to_string(i)), 0) << i;
    std::set<u32> groups;
    for (int i = 0; i < 40; ++i)
        groups.insert((child(m->root, "top" + std::to_string(i))->inode->number - 1) / fs3->e2.inodes_per_group);
    EXPECT_GE(*groups.rbegin(), 31u);
    done();
    std::string out;
    EXPECT_EQ(s.fsck(&out), 0) << out;
}

TEST_F(e3_resize, bad_requests_are_refused_before_anything_changes) {
    make("-b 1024 -g 1024 -N 512", 31 * 1024 + 1, 34 * 1024 + 1);
    std::map<std::string, std::string> start;
    {
        finish3();
        start = resize_counts(s.image);
        ASSERT_EQ(mount3(), 0);
    }
    struct bad_case {
        const char* what;
        void (*change)(e3_new_group& in);
        int error;
    };
    const bad_case cases[] = {
        {"not the next group", [](e3_new_group& in) { in.group += 1; }, -einval},
        {"reserved above a fifth", [](e3_new_group& in) { in.reserved_blocks = u16(in.blocks_count / 5 + 1); }, -einval},
        {"bitmaps the same", [](e3_new_group& in) { in.inode_bitmap = in.block_bitmap; }, -einval},
        {"bitmap in the table", [](e3_new_group& in) { in.block_bitmap = in.inode_table + 1; }, -einval},
        {"bitmap outside", [](e3_new_group& in) { in.inode_bitmap = in.block_bitmap - 1; }, -einval},
        {"table past the end", [](e3_new_group& in) { in.inode_table = in.block_bitmap + in.blocks_count - 2; }, -einval},
        {"too small for its table", [](e3_new_group& in) { in.blocks_count = 5; }, -einval},
        {"larger than a group", [](e3_new_group& in) { in.blocks_count += 1; }, -einval},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.what);
        e3_new_group in = next_group();
        c.change(in);
        EXPECT_EQ(e3_resize_group_add(m->sb, &in), c.error);
        EXPECT_EQ(fs3->e2.groups, 31u);
    }
    // A partial last group must be finished before a group is added.
    ASSERT_EQ(e3_resize_group_extend(m->sb, fs3->e2.disk, 31 * 1024 + 1), 0);
    expect_clean();
    EXPECT_EQ(resize_counts(s.image), start);
}

TEST_F(e3_resize, without_reserved_descriptor_blocks_a_new_descriptor_block_is_refused) {
    make("-b 1024 -g 1024 -N 512 -O ^resize_inode", 32 * 1024 + 1, 33 * 1024 + 1);
    finish3();
    std::map<std::string, std::string> start = resize_counts(s.image);
    ASSERT_EQ(mount3(), 0);
    e3_new_group in = next_group();
    EXPECT_EQ(e3_resize_group_add(m->sb, &in), -eperm);
    EXPECT_TRUE(logged("no reserved descriptor blocks")) << e2_log_text;
    EXPECT_EQ(fs3->e2.groups, 32u);
    expect_clean();
    EXPECT_EQ(resize_counts(s.image), start);
}

TEST_F(e3_resize, a_volume_mounted_from_a_backup_superblock_takes_no_new_descriptor_block) {
    make("-b 1024 -g 1024 -N 512", 32 * 1024 + 1, 33 * 1024 + 1);
    umount3();
    ASSERT_EQ(mount3("sb=1025"), 0) << e2_log_text;
    e3_new_group in = next_group();
    EXPECT_EQ(e3_resize_group_add(m->sb, &in), -eperm);
    EXPECT_TRUE(logged("backup superblock")) << e2_log_text;
    EXPECT_EQ(fs3->e2.groups, 32u);
}

TEST_F(e3_resize, a_failed_backup_update_forces_a_check_but_keeps_the_growth) {
    make("-b 1024", 3 * 8192 + 1, 4 * 8192 + 1);
    // Copies placed past the device's end cannot be had: the update fails at group 1.
    e3_resize_backups_update(m->sb, 1u << 30, fs3->e2.disk, sizeof(e4_disk_superblock));
    EXPECT_TRUE(logged("not updated")) << e2_log_text;
    EXPECT_FALSE(fs3->e2.disk->state & ext_state_clean);
    e3_new_group in = next_group();
    ASSERT_EQ(e3_resize_group_add(m->sb, &in), 0) << e2_log_text;
    finish3();
    // The on-disk state asks for a check; the check finds nothing else.
    EXPECT_FALSE(s.superblock().state & ext_state_clean);
    EXPECT_EQ(resize_counts(s.image)["groups"], "4");
    (void)shell_output("e2fsck -fy " + s.image + " 2>&1");
    std::string out;
    EXPECT_EQ(s.fsck(&out), 0) << out;
}

TEST_F(e3_resize, every_cut_of_a_resize_recovers_to_the_old_or_the_new_size) {
    make("-b 1024 -J size=1", 2 * 8192 + 1000, 4 * 8192 + 1);
    finish3();
    std::string base = keep("base.img"), work = s.dir + "/cut.img";
    open_device();
    disk->keep_data = true;
    ASSERT_EQ(mount3(), 0);
    ASSERT_EQ(e3_resize_group_extend(m->sb, fs3->e2.disk, 3 * 8192 + 1), 0) << e2_log_text;
    e3_new_group in = next_group();
    ASSERT_EQ(e3_resize_group_add(m->sb, &in), 0) << e2_log_text;
    sync_all();
    umount3();
    std::vector<file_block_log_entry> log = disk->log;
    close_device();
    std::set<std::string> sizes = {std::to_string(2 * 8192 + 1000), std::to_string(3 * 8192 + 1),
                                   std::to_string(4 * 8192 + 1)};
    resize_cuts_check(base, work, log, sizes, std::to_string(4 * 8192 + 1));
}

// The same cuts replayed by our own mount: where the log carries the grown superblock and
// descriptors, the mount must come up with the grown geometry (the record loaded again after
// the replay), and what it leaves must pass the checker.
TEST_F(e3_resize, our_replay_of_a_cut_resize_mounts_the_geometry_it_replayed) {
    make("-b 1024 -J size=1", 2 * 8192 + 1000, 4 * 8192 + 1);
    finish3();
    std::string base = keep("base.img");
    open_device();
    disk->keep_data = true;
    ASSERT_EQ(mount3(), 0);
    ASSERT_EQ(e3_resize_group_extend(m->sb, fs3->e2.disk, 3 * 8192 + 1), 0) << e2_log_text;
    e3_new_group in = next_group();
    ASSERT_EQ(e3_resize_group_add(m->sb, &in), 0) << e2_log_text;
    sync_all();
    umount3();
    std::vector<file_block_log_entry> log = disk->log;
    close_device();
    u32 replayed_growth = 0;
    for (size_t k : log_cut_points(log.size(), 40)) {
        SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(log.size()) + " writes");
        ASSERT_EQ(std::system(("cp --sparse=always " + base + " " + s.image).c_str()), 0);
        int fd = ::open(s.image.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        for (size_t i = 0; i < k; ++i)
            if (log[i].kind == file_block_log_entry::write)
                ASSERT_EQ(pwrite(fd, log[i].data.data(), log[i].data.size(), off_t(log[i].sector * 512)),
                          ssize_t(log[i].data.size()));
        ::close(fd);
        u32 before = s.superblock().blocks_count_lo;
        e2_log_text.clear();
        ASSERT_EQ(mount3(), 0) << e2_log_text;
        const e4_disk_superblock* d = fs3->e2.disk;
        EXPECT_EQ(fs3->e2.groups, (d->blocks_count_lo - d->first_data_block - 1) / d->blocks_per_group + 1);
        if (d->blocks_count_lo != before)
            ++replayed_growth;
        finish3();
        std::string out;
        ASSERT_EQ(s.fsck(&out), 0) << out << e2_log_text;
    }
    EXPECT_GT(replayed_growth, 0u) << "no cut left the growth in the log only";
}

}  // namespace
}  // namespace kern
