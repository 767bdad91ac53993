// ext4 mounts of volumes mke2fs made: each recipe read-only and read-write, inodes and blocks
// taken and given back through handles, then e2fsck -fn and dumpe2fs; statistics beside
// dumpe2fs; remount, freeze and sync; corrupt superblocks and descriptors refused without a
// byte written.
#include <algorithm>

#include "ext4/tests/e4_fixture.h"
#include "memory/objects/slab.h"

namespace kern {
namespace {

struct recipe {
    const char* mk;
    u64 blocks;
    long rw;  // result of a writable mount
};

const recipe recipes[] = {
    {"-t ext4", 32768, -einval},  // metadata checksums: read-only only
    {"-t ext4 -O ^metadata_csum", 32768, 0},
    {"-t ext4 -O ^metadata_csum,^extent,^64bit", 32768, 0},
    {"-t ext4 -O ^metadata_csum,^has_journal", 32768, 0},
    {"-t ext4 -O ^metadata_csum,^64bit", 32768, 0},
    {"-t ext4 -O ^metadata_csum,^resize_inode,meta_bg -b 1024", 65536, 0},
    {"-t ext4 -r 0", 16384, 0},
    {"-t ext4 -O ^metadata_csum,uninit_bg -b 1024", 65536, 0},
    {"-t ext4 -O ^metadata_csum,uninit_bg -b 4096", 65536, 0},
    {"-t ext4 -O ^metadata_csum -G 4 -b 1024", 65536, 0},
    {"-t ext4 -O ^metadata_csum -E lazy_itable_init=1,nodiscard", 65536, 0},
};

class e4_mount : public e4_test {
protected:
    void expect_stats_match(const std::map<std::string, std::string>& f) {
        fs_stats_record st{};
        ASSERT_EQ(m->sb->ops->statfs(m->sb->root, &st), 0);
        EXPECT_EQ(st.type, ext_super_magic);
        EXPECT_EQ(u32(st.block_size), std::stoul(f.at("Block size")));
        EXPECT_EQ(st.free_blocks, std::stoull(f.at("Free blocks")));
        EXPECT_EQ(st.free_files, std::stoull(f.at("Free inodes")));
        EXPECT_EQ(st.files, std::stoull(f.at("Inode count")));
        u64 reserved = std::stoull(f.at("Reserved block count"));
        EXPECT_EQ(st.available_blocks, st.free_blocks > reserved ? st.free_blocks - reserved : 0);
        EXPECT_LT(st.blocks, std::stoull(f.at("Block count")));
        EXPECT_GT(st.blocks, st.free_blocks / 2);
    }
    // A few inodes and blocks taken and given back inside handles; a freed block is not
    // handed out again before its transaction commits.
    void take_and_give_back() {
        superblock_record* sb = m->sb;
        inode_record* root = sb->root->inode;
        journal2_handle* h = e4_handle_start(sb, 64);
        ASSERT_FALSE(is_err(h));
        s32 last = -1;
        s64 inos[3];
        for (s64& ino : inos) {
            ino = e4_inode_bits_alloc(h, fs4, 0, ext_root_inode, &last, &ino == &inos[0], 0, "d", 1, true);
            ASSERT_GT(ino, s64(fs4->first_inode) - 1);
        }
        EXPECT_NE(inos[0], inos[1]);
        int err = 0;
        e4_alloc_request req{root, 0, 8, 0, 0};
        u64 run = e4_alloc_blocks(h, &req, &err);
        ASSERT_EQ(err, 0);
        ASSERT_NE(run, 0u);
        EXPECT_GE(req.length, 1u);
        u32 run_len = req.length;
        EXPECT_TRUE(e4_data_range_valid(fs4, run, run_len));
        req = {root, run, 1, 0, 0};
        u64 one = e4_alloc_blocks(h, &req, &err);
        ASSERT_EQ(err, 0);
        ASSERT_EQ(E4_HANDLE_STOP(h), 0);

        h = e4_handle_start(sb, 64);
        ASSERT_FALSE(is_err(h));
        ASSERT_EQ(e4_blocks_free(h, root, one, 1, 0), 0);
        req = {root, one, 1, 0, 0};
        u64 again = e4_alloc_blocks(h, &req, &err);
        ASSERT_EQ(err, 0);
        if (fs4->journal) {
            EXPECT_NE(again, one);  // its freeing is not on disk yet
        }
        ASSERT_EQ(e4_blocks_free(h, root, again, 1, 0), 0);
        ASSERT_EQ(E4_HANDLE_STOP(h), 0);
        if (fs4->journal) {
            ASSERT_EQ(e4_commit_force(sb), 0);
            h = e4_handle_start(sb, 16);
            req = {root, one, 1, 0, 0};
            EXPECT_EQ(e4_alloc_blocks(h, &req, &err), one);  // back once committed
            ASSERT_EQ(e4_blocks_free(h, root, one, 1, 0), 0);
            ASSERT_EQ(E4_HANDLE_STOP(h), 0);
        }
        h = e4_handle_start(sb, 64);
        ASSERT_EQ(e4_blocks_free(h, root, run, run_len, 0), 0);
        for (s64 ino : inos)
            EXPECT_EQ(e4_inode_bits_free(h, fs4, u32(ino), ino == inos[0]), 0);
        ASSERT_EQ(E4_HANDLE_STOP(h), 0);
    }
};

TEST_F(e4_mount, recipes_mount_read_only_and_read_write_and_check_clean) {
    for (const recipe& r : recipes) {
        SCOPED_TRACE(r.mk);
        finish4();
        ASSERT_TRUE(s.make(r.mk, r.blocks));
        auto before = dumpe2fs_fields();
        e2_log_text.clear();
        ASSERT_EQ(mount4("", sb_read_only), 0) << e2_log_text;
        expect_stats_match(before);
        finish4();
        EXPECT_EQ(s.fsck(), 0);
        EXPECT_EQ(mount4(""), r.rw) << e2_log_text;
        if (r.rw) {
            finish4();
            continue;
        }
        expect_stats_match(before);
        take_and_give_back();
        EXPECT_EQ(m->sb->ops->sync_fs ? m->sb->ops->sync_fs(m->sb, 1) : 0, 0);
        finish4();
        std::string out;
        EXPECT_EQ(s.fsck(&out), 0) << out;
        auto after = dumpe2fs_fields();
        EXPECT_EQ(after["Free blocks"], before["Free blocks"]);
        EXPECT_EQ(after["Free inodes"], before["Free inodes"]);
        EXPECT_EQ(std::stoul(after["Mount count"]), std::stoul(before["Mount count"]) + 1);
        EXPECT_EQ(after["Filesystem state"], "clean");
        EXPECT_EQ(after["Filesystem features"].find("needs_recovery"), std::string::npos);
    }
}

// Remount between read-only and writable, sync, freeze and thaw: needs-recovery leaves the
// disk while frozen and comes back after; a checksummed volume never becomes writable.
TEST_F(e4_mount, remount_freeze_and_sync) {
    ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum", 32768));
    ASSERT_EQ(mount4(""), 0) << e2_log_text;
    EXPECT_TRUE(s.superblock().incompat_features & ext_incompat_recover);
    ASSERT_EQ(m->sb->ops->freeze_fs(m->sb), 0);
    EXPECT_FALSE(s.superblock().incompat_features & ext_incompat_recover);
    ASSERT_EQ(m->sb->ops->unfreeze_fs(m->sb), 0);
    EXPECT_TRUE(s.superblock().incompat_features & ext_incompat_recover);
    EXPECT_EQ(m->sb->ops->sync_fs(m->sb, 1), 0);
    u32 flags = sb_read_only;
    char none[] = "";
    ASSERT_EQ(m->sb->ops->remount_fs(m->sb, &flags, none), 0);
    EXPECT_TRUE(m->sb->flags & sb_read_only);
    EXPECT_FALSE(s.superblock().incompat_features & ext_incompat_recover);
    EXPECT_EQ(m->sb->ops->freeze_fs(m->sb), 0);  // read-only: nothing to do
    EXPECT_EQ(m->sb->ops->unfreeze_fs(m->sb), 0);
    flags = 0;
    ASSERT_EQ(m->sb->ops->remount_fs(m->sb, &flags, none), 0);
    EXPECT_FALSE(m->sb->flags & sb_read_only);
    // A new data mode on remount is refused and every option stays.
    u32 opts = fs4->mount_options;
    char journal[] = "data=journal,commit=9";
    EXPECT_EQ(m->sb->ops->remount_fs(m->sb, &flags, journal), -einval);
    EXPECT_EQ(fs4->mount_options, opts);
    EXPECT_EQ(fs4->commit_interval, e4_default_commit_interval);
    finish4();
    EXPECT_EQ(s.fsck(), 0);

    ASSERT_TRUE(s.make("-t ext4", 32768));
    ASSERT_EQ(mount4("", sb_read_only), 0);
    flags = 0;
    EXPECT_EQ(m->sb->ops->remount_fs(m->sb, &flags, none), -erofs);
    EXPECT_TRUE(m->sb->flags & sb_read_only);
    finish4();
    EXPECT_EQ(s.fsck(), 0);
}

// Corrupt superblocks and descriptors: refused with the Part's error, nothing written.
TEST_F(e4_mount, corrupt_volumes_are_refused_untouched) {
    struct bad {
        const char* what;
        void (*change)(e4_disk_superblock&);
        long rw, ro;
    };
    const bad cases[] = {
        // A log of 32 would shift back to 1024-byte blocks when taken modulo 32.
        {"log block size 32", [](e4_disk_superblock& d) { d.log_block_size = 32; }, -einval, -einval},
        {"block size above the page", [](e4_disk_superblock& d) { d.log_block_size = 3; }, -einval, -einval},
        {"no blocks per group", [](e4_disk_superblock& d) { d.blocks_per_group = 0; }, -einval, -einval},
        {"no inodes per group", [](e4_disk_superblock& d) { d.inodes_per_group = 0; }, -einval, -einval},
        {"inodes per group past a bitmap", [](e4_disk_superblock& d) { d.inodes_per_group = 4096 * 8 + 8; }, -einval, -einval},
        {"inode count not the groups'", [](e4_disk_superblock& d) { d.inodes_count += 1; }, -einval, -einval},
        {"blocks past the device", [](e4_disk_superblock& d) { d.blocks_count_lo *= 2; }, -einval, -einval},
        {"first data block past the end", [](e4_disk_superblock& d) { d.first_data_block = d.blocks_count_lo; }, -einval, -einval},
        {"inode size 100", [](e4_disk_superblock& d) { d.inode_size = 100; }, -einval, -einval},
        {"descriptor size 48", [](e4_disk_superblock& d) { d.desc_size = 48; }, -einval, -einval},
        {"unknown incompatible feature", [](e4_disk_superblock& d) { d.incompat_features |= 0x10000; }, -einval, -einval},
        {"unknown read-only feature", [](e4_disk_superblock& d) { d.ro_compat_features |= 0x100000; }, -einval, 0},
        {"magic", [](e4_disk_superblock& d) { d.magic = 0xEF54; }, -einval, -einval},
        {"journal inode not a file", [](e4_disk_superblock& d) { d.journal_inode = 2; }, -einval, -einval},
        {"both journal inode and device", [](e4_disk_superblock& d) { d.journal_device = 0x801; }, -einval, -einval},
    };
    for (const bad& c : cases) {
        SCOPED_TRACE(c.what);
        finish4();
        ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum,64bit -b 4096", 16384));
        patch_superblock(c.change);
        std::string image = image_bytes();
        EXPECT_EQ(mount4(""), c.rw);
        finish4();
        if (c.rw) {
            EXPECT_TRUE(image == image_bytes()) << "written";
        }
        EXPECT_EQ(mount4("", sb_read_only), c.ro);
        finish4();
        if (c.ro) {
            EXPECT_TRUE(image == image_bytes()) << "written";
        }
    }
}

// A block-size log of 32 on a 1 KB-block volume: taken modulo 32 the shift would give the
// right size back and the volume would mount; it is refused before shifting.
TEST_F(e4_mount, block_size_log_is_checked_before_the_shift) {
    ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum -b 1024", 16384));
    patch_superblock([](e4_disk_superblock& d) {
        d.log_block_size = 32;
        d.log_cluster_size = 32;
    });
    std::string image = image_bytes();
    EXPECT_EQ(mount4("", sb_read_only), -einval);
    EXPECT_TRUE(logged("Invalid log block size"));
    finish4();
    EXPECT_TRUE(image == image_bytes());
}

// Metadata ranges set up with an allocation failing at each step: the set-up answers -12 and
// leaves no partial tree behind (a later set-up would take one as complete and pass the
// missing bitmaps and tables as file data); once allocations work, every table is fenced.
TEST_F(e4_mount, a_system_zone_set_up_that_runs_out_of_memory_leaves_no_tree) {
    ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum,^flex_bg -b 1024", 65536));
    ASSERT_EQ(mount4(""), 0) << e2_log_text;
    static int calls, fail_at;
    for (fail_at = 1; fail_at < 400; ++fail_at) {
        e4_zone_release(m->sb);
        calls = 0;
        sized_alloc_fail_hook = [](size_t size) { return size == e4_zone_alloc_size && ++calls == fail_at; };
        int r = e4_zone_setup(m->sb);
        sized_alloc_fail_hook = nullptr;
        if (r == 0)
            break;
        ASSERT_EQ(r, -enomem);
        ASSERT_TRUE(rbtree_empty(&fs4->zone_root)) << "partial tree after failing allocation " << fail_at;
    }
    EXPECT_GT(fail_at, 8);  // the failures reached groups past the first
    EXPECT_LT(fail_at, 400);
    for (u32 g = 0; g < fs4->groups; ++g) {
        e4_disk_group_desc* d = e4_group_desc_get(fs4, g, nullptr);
        EXPECT_EQ(e4_data_range_valid(fs4, e4_gd_inode_table(fs4, d), 1), 0) << g;
        EXPECT_EQ(e4_data_range_valid(fs4, e4_gd_block_bitmap(fs4, d), 1), 0) << g;
    }
    finish4();
    EXPECT_EQ(s.fsck(), 0);
}

// Zeroing a never-zeroed inode table: the unused part is written with zeroes and the group
// flagged; a group already flagged, or a read-only mount, is left alone; e2fsck agrees.
TEST_F(e4_mount, inode_table_zeroing_flags_the_group) {
    ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum,uninit_bg -E lazy_itable_init=1,nodiscard -b 1024", 65536));
    ASSERT_EQ(mount4(""), 0) << e2_log_text;
    u32 target = fs4->first_unzeroed_group;
    ASSERT_LT(target, fs4->groups);
    e4_disk_group_desc* d = e4_group_desc_get(fs4, target, nullptr);
    ASSERT_FALSE(d->flags & ext_bg_inode_zeroed);
    u64 table = e4_gd_inode_table(fs4, d);
    u32 blocks = fs4->itable_blocks_per_group;
    EXPECT_EQ(e4_inode_table_zero(m->sb, target, 1), 0);
    EXPECT_TRUE(d->flags & ext_bg_inode_zeroed);
    EXPECT_TRUE(e4_group_desc_checksum_ok(fs4, target, d));
    EXPECT_EQ(e4_inode_table_zero(m->sb, target, 0), 0);  // done already
    finish4();
    EXPECT_EQ(s.fsck(), 0);
    std::string g = shell_output("dumpe2fs " + s.image + " 2>/dev/null | grep -A1 '^Group " + std::to_string(target) + ":'");
    EXPECT_NE(g.find("ITABLE_ZEROED"), std::string::npos) << g;
    auto tail = file_range(s.image, (table + blocks - 1) * 1024, 1024);
    EXPECT_EQ(std::count(tail.begin(), tail.end(), 0), 1024);
    ASSERT_EQ(mount4("", sb_read_only), 0);
    EXPECT_EQ(e4_inode_table_zero(m->sb, target + 1, 0), 1);  // read-only: cannot
    finish4();
}

// A bit freed twice is reported (the error recorded in the superblock) and changes no count.
TEST_F(e4_mount, freeing_a_free_inode_reports_and_counts_nothing) {
    ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum", 32768));
    ASSERT_EQ(mount4("errors=continue"), 0);
    journal2_handle* h = e4_handle_start(m->sb, 16);
    ASSERT_FALSE(is_err(h));
    s64 before = batched_counter_sum(&fs4->free_inodes);
    EXPECT_EQ(e4_inode_bits_free(h, fs4, fs4->first_inode + 5, false), -eio);
    EXPECT_EQ(batched_counter_sum(&fs4->free_inodes), before);
    EXPECT_EQ(e4_inode_bits_free(h, fs4, 3, false), -eio);  // reserved
    EXPECT_EQ(E4_HANDLE_STOP(h), 0);
    EXPECT_TRUE(logged("bit already cleared for inode"));
    finish4();
    EXPECT_EQ(s.superblock().state & ext_state_errors, ext_state_errors);
}

// A descriptor whose bitmap lies outside its group is refused; a bad descriptor checksum
// refuses only writing (the mount and a later remount to writable).
TEST_F(e4_mount, bad_descriptors) {
    ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum,uninit_bg,^flex_bg -b 1024", 32768));
    e4_disk_group_desc d0;
    auto raw = file_range(s.image, 2048, sizeof d0);
    memcpy(&d0, raw.data(), sizeof d0);
    e4_disk_group_desc bad = d0;
    bad.checksum ^= 0x5555;
    patch_bytes(2048, &bad, sizeof bad);
    std::string image = image_bytes();
    EXPECT_EQ(mount4(""), -einval);
    EXPECT_TRUE(logged("Checksum for group 0 failed"));
    finish4();
    EXPECT_TRUE(image == image_bytes());
    ASSERT_EQ(mount4("", sb_read_only), 0) << e2_log_text;
    u32 flags = 0;
    char none[] = "";
    EXPECT_EQ(m->sb->ops->remount_fs(m->sb, &flags, none), -einval);
    finish4();

    bad = d0;
    bad.block_bitmap_lo = 9000;  // in group 1
    patch_bytes(2048, &bad, sizeof bad);
    EXPECT_EQ(mount4("", sb_read_only), -einval);
    EXPECT_TRUE(logged("Block bitmap for group 0 not in group"));
    finish4();
}

// The statistics' total is the block count less the overhead in blocks, computed in 64
// bits: an overhead of 2^20 clusters of 2^12 blocks is 2^32 blocks, which a 32-bit product
// would lose.
TEST_F(e4_test, statistics_overhead_product_is_64_bit) {
    e4_disk_superblock d{};
    e4_sb_blocks_count_set(&d, u64(1) << 34);
    e4_fs_info fs{};
    fs.disk = &d;
    fs.overhead = 1u << 20;
    fs.cluster_bits = 12;
    fs.cluster_ratio = 1u << 12;
    fs.block_size = 4096;
    ASSERT_EQ(batched_counter_init(&fs.free_clusters, 10), 0);
    ASSERT_EQ(batched_counter_init(&fs.dirty_clusters, 0), 0);
    ASSERT_EQ(batched_counter_init(&fs.free_inodes, 0), 0);
    superblock_record sb{};
    sb.private_data = &fs;
    direntry root{};
    root.sb = &sb;
    fs_stats_record st{};
    ASSERT_EQ(e4_fs_stats(&root, &st), 0);
    EXPECT_EQ(st.blocks, (u64(1) << 34) - (u64(1) << 32));
    EXPECT_EQ(st.free_blocks, u64(10) << 12);
    batched_counter_destroy(&fs.free_clusters);
    batched_counter_destroy(&fs.dirty_clusters);
    batched_counter_destroy(&fs.free_inodes);
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

// Whole inodes through handles: a directory and files under the root take distinct numbers
// and the descriptor counts; dropped again (eviction gives the numbers back), the volume
// checks clean and its counts are as before.
TEST_F(e4_test, inodes_made_and_dropped_through_handles) {
    for (const char* mk : {"-t ext4 -O ^metadata_csum", "-t ext4 -O ^metadata_csum,^has_journal,^extent,^64bit"}) {
        SCOPED_TRACE(mk);
        finish4();
        ASSERT_TRUE(s.make(mk, 32768));
        auto before = dumpe2fs_fields();
        ASSERT_EQ(mount4(""), 0) << e2_log_text;
        inode_record* root = m->sb->root->inode;
        u32 dirs_before = e4_dirs_total(fs4);
        std::vector<inode_record*> made;
        for (u16 mode : {u16(ext_mode_dir | 0755), u16(ext_mode_regular | 0644), u16(ext_mode_regular | 0600)}) {
            journal2_handle* h = e4_handle_start(m->sb, 32);
            ASSERT_FALSE(is_err(h));
            inode_record* inode = e4_inode_new(h, root, mode, mode_is_dir(mode) ? "sub" : nullptr, 0, nullptr);
            ASSERT_FALSE(is_err(inode)) << ptr_err(inode);
            EXPECT_GE(inode->number, fs4->first_inode);
            EXPECT_EQ(bool(e4_i(inode)->flags & ext_iflag_extents), e4_has_incompat(fs4, ext_incompat_extents));
            inode_new_unlock(inode);
            ASSERT_EQ(E4_HANDLE_STOP(h), 0);
            made.push_back(inode);
        }
        EXPECT_NE(made[0]->number, made[1]->number);
        EXPECT_NE(made[1]->number, made[2]->number);
        EXPECT_EQ(e4_dirs_total(fs4), dirs_before + 1);
        EXPECT_EQ(batched_counter_sum(&fs4->free_inodes), std::stoll(before["Free inodes"]) - 3);
        for (inode_record* inode : made) {
            inode_link_clear(inode);
            inode_put(inode);
        }
        rcu_callbacks_run();
        EXPECT_EQ(e4_dirs_total(fs4), dirs_before);
        finish4();
        std::string out;
        EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
        EXPECT_EQ(dumpe2fs_fields()["Free inodes"], before["Free inodes"]);
    }
}

}  // namespace
}  // namespace kern
