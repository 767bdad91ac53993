// ext4 groups, descriptors, options and system zones against volumes mke2fs made: the
// descriptor checksum against the stored one, superblock copies and descriptor blocks
// against dumpe2fs, option items and their text, and the metadata ranges.
#include <gtest/gtest.h>

// std::regex trips gcc's uninitialised-use analysis inside its own headers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>

#include "ext4/mount/e4_mount.h"
#include "extfs/ext2/tests/e2_fixture.h"
#include "memory/objects/sized_alloc.h"

namespace kern {

namespace {

// A record over raw bytes of an image: enough geometry for the routines that only compute.
struct raw_volume {
    ext_scratch s;
    e4_disk_superblock disk{};
    e4_fs_info fs{};
    // Holds the descriptor blocks back to back, whatever their places in the image, so desc() can
    // index by group number. It is a memory copy: tests may damage it without touching the image.
    std::vector<u8> descs;
    // Each step below uses fields set before it, and the descriptor blocks come last because
    // e4_desc_block_location works from the filled-in fs. Returns false when the image can't be
    // made, leaving fs without geometry, so callers assert on the result.
    bool make(const std::string& options, u64 blocks) {
        if (!s.make(options, blocks))
            return false;
        disk = s.superblock();
        // Points into this same object. A copied raw_volume would still refer to the original's
        // disk, and a test that edits v.disk changes what the routines see through fs.
        fs.disk = &disk;
        fs.block_size = 1024u << disk.log_block_size;
        fs.block_bits = 10 + disk.log_block_size;
        // Without the 64bit feature a descriptor is 32 bytes, whatever the superblock's desc_size
        // field holds.
        fs.desc_size = (disk.incompat_features & ext_incompat_64bit) ? disk.desc_size : 32;
        fs.blocks_per_group = disk.blocks_per_group;
        fs.inodes_per_group = disk.inodes_per_group;
        // One block per cluster, so block and cluster counts are the same number in these tests.
        fs.cluster_ratio = 1;
        // Rounds up so that a short last group counts. For 40000 blocks, first data block 1 and
        // 8192 blocks per group: (39999 + 8191) / 8192 gives 5 groups, where plain division would
        // give 4.
        fs.groups = u32((e4_sb_blocks_count64(&disk) - disk.first_data_block + fs.blocks_per_group - 1) /
                        fs.blocks_per_group);
        fs.descs_per_block = fs.block_size / fs.desc_size;
        // Counting trailing zeros gives the base-2 logarithm only for a power of two: 1024 / 32 =
        // 32 descriptors per block gives 5.
        fs.descs_per_block_bits = u32(__builtin_ctz(fs.descs_per_block));
        fs.desc_blocks = (fs.groups + fs.descs_per_block - 1) / fs.descs_per_block;
        fs.inodes_per_block = fs.block_size / disk.inode_size;
        fs.itable_blocks_per_group = (fs.inodes_per_group + fs.inodes_per_block - 1) / fs.inodes_per_block;
        // The superblock starts at byte 1024, which is block 1 with 1024-byte blocks and block 0
        // with larger ones.
        u64 sb_block = 1024 / fs.block_size;
        descs.clear();
        // Asks for the location of each block in turn, because with meta groups the descriptor
        // blocks are spread over the volume and not contiguous.
        for (u32 i = 0; i < fs.desc_blocks; ++i) {
            auto v = file_range(s.image, e4_desc_block_location(&fs, sb_block, i) * fs.block_size, fs.block_size);
            descs.insert(descs.end(), v.begin(), v.end());
        }
        return true;
    }
    // The pointer goes into descs and dies when make() refills the vector. The stride is
    // desc_size, not the size of the struct, since 32-byte descriptors are packed closer than
    // 64-byte ones.
    e4_disk_group_desc* desc(u32 g) { return reinterpret_cast<e4_disk_group_desc*>(descs.data() + g * fs.desc_size); }
};

// Cuts the dumpe2fs output into one text per group, keyed by group number. The headings are
// located first, then each section runs from its heading up to the next one, and the last to the
// end of the output.
std::map<u32, std::string> dumpe2fs_groups(const std::string& image) {
    std::map<u32, std::string> out;
    std::string text = shell_output("dumpe2fs " + image);
    std::regex head(R"(Group (\d+): \(Blocks)");
    auto begin = std::sregex_iterator(text.begin(), text.end(), head);
    std::vector<std::pair<u32, size_t>> at;
    for (auto it = begin; it != std::sregex_iterator(); ++it)
        at.push_back({u32(std::stoul((*it)[1])), size_t(it->position())});
    for (size_t i = 0; i < at.size(); ++i) {
        size_t end = i + 1 < at.size() ? at[i + 1].second : text.size();
        out[at[i].first] = text.substr(at[i].second, end - at[i].second);
    }
    return out;
}

}  // namespace

// The crc16 over the volume id, the group number and the descriptor (both halves of a wide
// one) matches what mke2fs stored, for 32- and 64-byte descriptors; every accessor agrees
// with dumpe2fs.
TEST(e4_group, descriptor_checksum_and_fields_match_mke2fs) {
    for (const char* recipe : {"-t ext4 -O ^metadata_csum,uninit_bg -b 1024", "-t ext4 -O ^metadata_csum,uninit_bg,^64bit -b 4096",
                               "-t ext4 -O ^metadata_csum,uninit_bg,64bit -b 4096"}) {
        SCOPED_TRACE(recipe);
        raw_volume v;
        ASSERT_TRUE(v.make(recipe, 40000));
        // Without this feature the computed checksum is 0 and every descriptor passes, so the
        // checks below would prove nothing.
        ASSERT_TRUE(v.disk.ro_compat_features & ext_ro_compat_gdt_csum);
        auto groups = dumpe2fs_groups(v.s.image);
        ASSERT_EQ(groups.size(), v.fs.groups);
        for (u32 g = 0; g < v.fs.groups; ++g) {
            e4_disk_group_desc* d = v.desc(g);
            EXPECT_EQ(e4_group_desc_checksum(&v.fs, g, d), d->checksum) << g;
            EXPECT_TRUE(e4_group_desc_checksum_ok(&v.fs, g, d));
            const std::string& text = groups[g];
            EXPECT_NE(text.find("Block bitmap at " + std::to_string(e4_gd_block_bitmap(&v.fs, d))), std::string::npos) << text;
            EXPECT_NE(text.find("Inode table at " + std::to_string(e4_gd_inode_table(&v.fs, d))), std::string::npos) << text;
            EXPECT_NE(text.find(std::to_string(e4_gd_free_inodes(&v.fs, d)) + " free inodes"), std::string::npos) << text;
            EXPECT_EQ(text.find("Primary superblock") != std::string::npos || text.find("Backup superblock") != std::string::npos,
                      bool(e4_group_has_superblock(&v.fs, g))) << g;
            // Flipping one bit of a covered field without updating the checksum must be noticed.
            // The second flip restores the descriptor, and the final comparison shows that
            // verifying left the stored checksum alone.
            u32 before = d->checksum;
            d->free_inodes_lo ^= 1;
            EXPECT_FALSE(e4_group_desc_checksum_ok(&v.fs, g, d));
            d->free_inodes_lo ^= 1;
            EXPECT_EQ(d->checksum, before);
        }
        // Without the feature every descriptor passes and the checksum is 0.
        v.disk.ro_compat_features &= ~ext_ro_compat_gdt_csum;
        // Inverting all 16 bits guarantees a wrong stored value, so the pass below can only come
        // from the missing feature.
        v.desc(0)->checksum ^= 0xFFFF;
        EXPECT_TRUE(e4_group_desc_checksum_ok(&v.fs, 0, v.desc(0)));
        EXPECT_EQ(e4_group_desc_checksum(&v.fs, 0, v.desc(0)), 0);
    }
}

// Superblock copies: groups 0, 1 and powers of 3, 5, 7 with sparse copies, every group
// without; descriptor blocks per group with and without meta groups match dumpe2fs.
TEST(e4_group, superblock_copies_and_descriptor_blocks) {
    e4_disk_superblock d{};
    e4_fs_info fs{};
    fs.disk = &d;
    d.ro_compat_features = ext_ro_compat_sparse_super;
    for (u32 g : {0u, 1u, 3u, 5u, 7u, 9u, 25u, 27u, 49u, 125u, 343u})
        EXPECT_TRUE(e4_group_has_superblock(&fs, g)) << g;
    // Being odd or built from 3, 5 and 7 isn't enough: 15 = 3 * 5, 45 = 9 * 5 and 63 = 9 * 7 are
    // products, not powers of a single one of them.
    for (u32 g : {2u, 4u, 6u, 15u, 21u, 35u, 45u, 63u})
        EXPECT_FALSE(e4_group_has_superblock(&fs, g)) << g;
    // Group 6 was refused just above, so the changed answer comes from the feature bit alone.
    d.ro_compat_features = 0;
    EXPECT_TRUE(e4_group_has_superblock(&fs, 6));

    raw_volume v;
    // The resize inode is turned off because mke2fs doesn't combine it with meta_bg.
    ASSERT_TRUE(v.make("-t ext4 -O ^metadata_csum,^resize_inode,meta_bg -b 1024", 300000));
    ASSERT_TRUE(v.disk.incompat_features & ext_incompat_meta_bg);
    auto groups = dumpe2fs_groups(v.s.image);
    for (u32 g = 0; g < v.fs.groups; ++g) {
        const std::string& text = groups[g];
        std::smatch m;
        // Stays 0 for a group whose text lists no descriptor block, as happens in the middle of a
        // meta group.
        u32 expect = 0;
        // The range form has to be tried first, since the single form would also match the start
        // of a singular "at 3-3". Both ends are included: 2-5 is 4 blocks.
        if (std::regex_search(text, m, std::regex(R"(Group descriptors? at (\d+)-(\d+))")))
            expect = u32(std::stoul(m[2]) - std::stoul(m[1]) + 1);
        else if (std::regex_search(text, m, std::regex(R"(Group descriptor at (\d+))")))
            expect = 1;
        EXPECT_EQ(e4_group_desc_block_count(&v.fs, g), expect) << g << "\n" << text;
        EXPECT_EQ(e4_group_desc_checksum(&v.fs, g, v.desc(g)), v.desc(g)->checksum) << g;
    }
}

// The free clusters of a never-used group equal its size minus its metadata; the last
// group is short.
TEST(e4_group, initial_free_clusters_match_the_descriptors) {
    // Without flex_bg each group holds its own bitmaps and inode table; with it they are gathered
    // in the first group of a set, so the metadata to subtract differs from group to group.
    for (const char* recipe : {"-t ext4 -O ^metadata_csum,uninit_bg,^flex_bg -b 1024", "-t ext4 -O ^metadata_csum,uninit_bg -b 4096"}) {
        SCOPED_TRACE(recipe);
        raw_volume v;
        ASSERT_TRUE(v.make(recipe, 300000));
        u32 checked = 0;
        for (u32 g = 1; g < v.fs.groups; ++g) {
            e4_disk_group_desc* d = v.desc(g);
            // Only a group still flagged as having no initialised block bitmap is sure to hold
            // nothing but metadata, so only there can the stored count equal the initial one.
            if (!(d->flags & ext_bg_block_uninit))
                continue;
            EXPECT_EQ(e4_group_free_clusters_initial(&v.fs, g, d), e4_gd_free_clusters(&v.fs, d)) << g;
            ++checked;
        }
        // Fails the test if the flag filter skipped every group.
        EXPECT_GT(checked, 0u);
        // With 300000 blocks, 8192 per group and first data block 1, the last of 37 groups starts
        // at 1 + 36 * 8192 = 294913 and has 5087 blocks.
        u64 last_first = e4_group_first_block(&v.fs, v.fs.groups - 1);
        EXPECT_EQ(e4_group_cluster_count(&v.fs, v.fs.groups - 1), u32(e4_sb_blocks_count64(&v.disk) - last_first));
    }
}

TEST(e4_group, bitmap_helpers) {
    u8 map[16] = {};
    // The end is exclusive and bits count from the lowest of each byte: bits 3 to 20 are set, 5 +
    // 8 + 5 = 18 of the 128.
    e4_bitmap_end_mark(3, 21, map);
    EXPECT_EQ(map[0], 0xF8);
    EXPECT_EQ(map[1], 0xFF);
    EXPECT_EQ(map[2], 0x1F);
    EXPECT_EQ(map[3], 0);
    EXPECT_EQ(e4_bitmap_zero_count(map, 16), 128u - 18u);
    e4_bitmap_end_mark(9, 9, map);  // nothing for an empty range
    EXPECT_EQ(e4_bitmap_zero_count(map, 16), 128u - 18u);
}

// Option items: each row's effect, the numeric limits and the faults' mends (an interval
// whose ticks pass 32 bits is refused, not wrapped).
TEST(e4_options, items_change_the_record) {
    struct row {
        const char* text;
        int ok;
        // Bits the item must turn on and off. Refused rows leave both at 0, as they are not
        // compared.
        u32 set, clear;
    };
    // The refused numbers sit at limits. At 100 ticks a second, commit=42949673 would need
    // 4294967300 ticks, just above the 32-bit maximum of 4294967295. A readahead of 3 is not a
    // power of two, while 0 and 1073741824 are accepted further down. Empty items between commas
    // are skipped.
    const row rows[] = {
        {"grpid", 1, e4_opt_grpid, 0},
        {"nogrpid", 1, 0, e4_opt_grpid},
        {"errors=continue", 1, e4_opt_errors_cont, e4_opt_errors_ro | e4_opt_errors_panic},
        {"errors=panic", 1, e4_opt_errors_panic, e4_opt_errors_ro | e4_opt_errors_cont},
        {"barrier=0", 1, 0, e4_opt_barrier},
        {"barrier", 1, e4_opt_barrier, 0},
        {"nobarrier", 1, 0, e4_opt_barrier},
        {"auto_da_alloc=0", 1, e4_opt_no_auto_da_alloc, 0},
        {"auto_da_alloc", 1, 0, e4_opt_no_auto_da_alloc},
        {"nodelalloc", 1, 0, e4_opt_delalloc},
        {"journal_async_commit", 1, e4_opt_journal_async_commit | e4_opt_journal_checksum, 0},
        {"noinit_itable", 1, 0, e4_opt_init_inode_table},
        {"data=writeback", 1, e4_opt_data_writeback, 0},
        {"noload", 1, e4_opt_noload, 0},
        {"usrjquota=x", 0, 0, 0},
        {"commit=abc", 0, 0, 0},
        {"commit=42949673", 0, 0, 0},
        {"commit=-1", 0, 0, 0},
        {"inode_readahead_blks=3", 0, 0, 0},
        {"inode_readahead_blks=2147483647", 0, 0, 0},
        {"journal_ioprio=8", 0, 0, 0},
        {"bogus", 0, 0, 0},
        {"resuid", 0, 0, 0},
        {",,grpid,,", 1, e4_opt_grpid, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        e4_fs_info fs{};
        // Starts with bits on that the negating rows turn off. The whole word is compared
        // afterwards, so an item that disturbs an unrelated bit fails too.
        fs.mount_options = e4_opt_errors_ro | e4_opt_barrier | e4_opt_delalloc | e4_opt_init_inode_table | e4_opt_grpid;
        e4_parsed_options out{};
        // A fresh writable copy for each row, which must fit in 64 bytes with its terminator or
        // snprintf would cut it short.
        char text[64];
        snprintf(text, sizeof text, "%s", r.text);
        u32 before = fs.mount_options;
        EXPECT_EQ(e4_options_parse(text, &fs, &out, false), r.ok);
        if (r.ok) {
            EXPECT_EQ(fs.mount_options, (before & ~r.clear) | r.set);
        }
    }
    e4_fs_info fs{};
    e4_parsed_options out{};
    char t1[] = "commit=7,max_batch_time=0,min_batch_time=5,journal_ioprio=7,resuid=12,resgid=13,init_itable=4,stripe=9";
    ASSERT_EQ(e4_options_parse(t1, &fs, &out, false), 1);
    EXPECT_EQ(fs.commit_interval, 700u);
    // Zero asks for the default here, whereas the minimum batch time is stored as given.
    EXPECT_EQ(fs.max_batch_time, e4_default_max_batch_time);
    EXPECT_EQ(fs.min_batch_time, 5u);
    // This value is returned in the parsed options, not in the volume record.
    EXPECT_EQ(out.journal_ioprio, 0x4000u + 7);
    EXPECT_EQ(fs.reserved_uid, 12u);
    EXPECT_EQ(fs.reserved_gid, 13u);
    EXPECT_EQ(fs.lazyinit_multiplier, 4u);
    EXPECT_EQ(fs.stripe, 9u);
    // Zero means two things: the default for commit, replacing the 700 left by the previous
    // string, but a real 0 for the readahead.
    char t2[] = "commit=0,inode_readahead_blks=0";
    ASSERT_EQ(e4_options_parse(t2, &fs, &out, false), 1);
    EXPECT_EQ(fs.commit_interval, e4_default_commit_interval);
    EXPECT_EQ(fs.inode_readahead_blocks, 0u);
    char t3[] = "inode_readahead_blks=1073741824";
    EXPECT_EQ(e4_options_parse(t3, &fs, &out, false), 1);
    char t4[] = "journal_dev=5";
    EXPECT_EQ(e4_options_parse(t4, &fs, &out, true), 0);  // not on remount
    // No option string at all counts as success.
    EXPECT_EQ(e4_options_parse(nullptr, &fs, &out, false), 1);
}

// The shown text: nothing for a record at its defaults; every valued setting in the
// listing form; an error behaviour the superblock already names is not shown.
TEST(e4_options, text_shows_what_differs) {
    e4_disk_superblock d{};
    d.errors = ext_errors_read_only;
    e4_fs_info fs{};
    fs.disk = &d;
    fs.sb_location = 1;
    // Both words start equal, because the short form shows an option bit only where the two
    // differ.
    fs.mount_options = fs.default_mount_opt = e4_opt_errors_ro | e4_opt_barrier | e4_opt_delalloc | e4_opt_data_ordered;
    fs.commit_interval = e4_default_commit_interval;
    fs.max_batch_time = e4_default_max_batch_time;
    fs.inode_readahead_blocks = e4_default_inode_readahead;
    fs.lazyinit_multiplier = e4_default_lazyinit_multiplier;
    char buf[512];
    EXPECT_EQ(e4_options_format(&fs, buf, sizeof buf, 0), 0u);
    EXPECT_STREQ(buf, "");
    // The last argument picks the form: 0 gives comma-led items that differ from the defaults, 1
    // gives newline-led items including those at their defaults. The newline in each searched item
    // ties it to the start of a line.
    e4_options_format(&fs, buf, sizeof buf, 1);
    for (const char* item : {"\nresuid=0", "\nresgid=0", "\ncommit=5", "\nmin_batch_time=0", "\nmax_batch_time=15000",
                             "\nstripe=0", "\ninode_readahead_blks=32", "\nerrors=remount-ro", "\ndata=ordered"})
        EXPECT_NE(std::string(buf).find(item), std::string::npos) << item << " in " << buf;
    // The whole error mask is cleared before the new behaviour is set, so exactly one remains. It
    // is shown because the superblock still names read-only.
    fs.mount_options = (fs.mount_options & ~(e4_opt_barrier | e4_opt_errors_mask)) | e4_opt_errors_cont | e4_opt_grpid;
    fs.commit_interval = 700;
    fs.sb_location = 8193;
    e4_options_format(&fs, buf, sizeof buf, 0);
    // Comparing the full string also fixes the order of the items and the leading comma. The 700
    // ticks come out as 7 seconds.
    EXPECT_STREQ(buf, ",sb=8193,grpid,nobarrier,errors=continue,commit=7");
}

// Metadata ranges merge when they touch; a range is data only inside the volume, past the
// first data block and clear of every range.
class e4_zones : public e2_test {};

TEST_F(e4_zones, ranges_merge_and_check) {
    e4_disk_superblock d{};
    d.first_data_block = 1;
    e4_sb_blocks_count_set(&d, 1000);
    e4_fs_info fs{};
    fs.disk = &d;
    // Ranges are a start and a length: 100-109 and 120-124 stay apart until 110-119 touches both
    // and makes 100-124. Then 300-301 and 301-304 overlap and become 300-304, leaving two nodes.
    ASSERT_EQ(e4_zone_add(&fs, 100, 10), 0);
    ASSERT_EQ(e4_zone_add(&fs, 120, 5), 0);
    ASSERT_EQ(e4_zone_add(&fs, 110, 10), 0);  // bridges both
    ASSERT_EQ(e4_zone_add(&fs, 300, 2), 0);
    ASSERT_EQ(e4_zone_add(&fs, 301, 4), 0);  // extends one from inside
    u32 n = 0;
    for (rbtree_node* r = rbtree_first(&fs.zone_root); r; r = rbtree_next(r))
        ++n;
    EXPECT_EQ(n, 2u);
    struct row {
        u64 first;
        u32 count;
        int valid;
    };
    // Pairs probe both sides of each edge. Block 1 is refused as the first data block itself, 99
    // passes alone but not with 100, and 999 is the last block of 1000. In the last row the start
    // plus 4 wraps round to 2, so a check of the end alone would accept it.
    const row rows[] = {{1, 1, 0},   {2, 1, 1},   {99, 1, 1},  {99, 2, 0},  {125, 1, 1}, {124, 1, 0},
                        {305, 1, 1}, {304, 1, 0}, {999, 1, 1}, {999, 2, 0}, {~0ull - 1, 4, 0}};
    for (const row& r : rows)
        EXPECT_EQ(e4_data_range_valid(&fs, r.first, r.count), r.valid) << r.first << "+" << r.count;
    // The start of the range refused last is left in the superblock as two 32-bit halves, so this
    // expectation depends on the order of the rows.
    EXPECT_EQ(lo_hi_64(d.last_error_block_lo, d.last_error_block_hi), ~0ull - 1);
    // Release frees the tree; afterwards only the volume bounds apply.
    superblock_record sb{};
    // Release finds the volume record through this pointer, so it must be set first.
    sb.private_data = &fs;
    e4_zone_release(&sb);
    EXPECT_TRUE(rbtree_empty(&fs.zone_root));
    // Block 105 lay inside the merged range 100-124 and is accepted now that the tree is empty.
    EXPECT_EQ(e4_data_range_valid(&fs, 105, 1), 1);
}

}  // namespace kern
