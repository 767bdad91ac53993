// Mounts of volumes whose log was written by debugfs (the format's own tool) with crafted
// blocks: copies of the superblock and descriptors the mount must check before the replay
// lands them, tags naming the log itself or blocks past the volume, and logs or journal
// inodes no mount may trust. A refused volume stays byte for byte as it was.
#include "base/journal/log_format.h"
#include "core/log/taint.h"
#include "extfs/ext3/tests/e3_fixture.h"
#include "extfs/journal/tests/journal_fixture.h"

namespace kern {
namespace {

class e3_replay : public e3_test {
protected:
    void SetUp() override {
        e3_test::SetUp();
        __atomic_and_fetch(&taint_bits, ~(1u << taint_warning), __ATOMIC_SEQ_CST);
    }
    void TearDown() override {
        e3_test::TearDown();
        EXPECT_FALSE(taint_bits & (1u << taint_warning)) << "a replay case logged a warning\n" << e2_log_text;
    }
    // A fresh 1 KB volume of 8192 blocks on an image of `image_blocks`.
    void make(u64 image_blocks = 8192) {
        umount3();
        close_device();
        e2_log_text.clear();
        ASSERT_TRUE(s.make("-t ext3 -b 1024", 8192));
        if (image_blocks != 8192) {
            ASSERT_EQ(::truncate(s.image.c_str(), off_t(image_blocks * 1024)), 0);
        }
    }
    std::vector<u8> block(u64 b) const { return file_range(s.image, b * 1024, 1024); }
    // One committed transaction that logs `data` (1 KB per block) for the blocks; the volume
    // then needs recovery.
    void log_blocks(const std::vector<u64>& blocks, const std::vector<u8>& data) {
        ASSERT_EQ(data.size(), blocks.size() * 1024);
        write_host_file(s.dir + "/logged", std::string(data.begin(), data.end()));
        std::string list;
        for (u64 b : blocks)
            list += (list.empty() ? "" : ",") + std::to_string(b);
        write_host_file(s.dir + "/script", "jo\njw -b " + list + " " + s.dir + "/logged\njc\n");
        shell_output("debugfs -w -f " + s.dir + "/script " + s.image);
        ASSERT_TRUE(s.superblock().incompat_features & ext_incompat_recover);
        ASSERT_NE(s.debugfs("logdump").find("Found expected sequence"), std::string::npos);
    }
    // The superblock's block with a change.
    template <typename F>
    std::vector<u8> superblock_with(F change) const {
        std::vector<u8> v = block(1);
        auto* d = reinterpret_cast<e4_disk_superblock*>(v.data());
        d->incompat_features &= ~ext_incompat_recover;
        change(*d);
        return v;
    }
    std::vector<u64> journal_blocks() const { return inode_data_blocks(s.debugfs("stat <8>")); }
    // The mount refuses with -22 and leaves every byte of the image as it was.
    void expect_refused(const char* why) {
        SCOPED_TRACE(why);
        std::string before = file_bytes(s.image);
        EXPECT_EQ(mount3(""), -einval) << e2_log_text;
        finish3();
        EXPECT_TRUE(file_bytes(s.image) == before) << "a refused mount changed the volume";
    }
    void expect_mounts_clean() {
        ASSERT_EQ(mount3(""), 0) << e2_log_text;
        finish3();
        std::string out;
        EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
    }
};

TEST_F(e3_replay, logged_superblocks_and_descriptors_are_checked_before_they_land) {
    struct row {
        const char* what;
        void (*change)(e4_disk_superblock&);
    } rows[] = {
        {"a blocks count past the device", [](e4_disk_superblock& d) { d.blocks_count_lo = 20000; }},
        {"another block size", [](e4_disk_superblock& d) { d.log_block_size = 2; }},
        {"a first data block of 0", [](e4_disk_superblock& d) { d.first_data_block = 0; }},
        {"no journal", [](e4_disk_superblock& d) { d.compat_features &= ~ext_compat_journal; }},
        {"not a superblock", [](e4_disk_superblock& d) { d.magic = 0; }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        make();
        log_blocks({1}, superblock_with(r.change));
        expect_refused(r.what);
    }
    // Group 0's block bitmap past the volume's end or on the superblock, and a legal copy of the first descriptor block
    // followed by a bad one in a later transaction.
    make();
    std::vector<u8> desc = block(2);
    auto* gd = reinterpret_cast<e4_disk_group_desc*>(desc.data());
    u32 good = gd->block_bitmap_lo;
    gd->block_bitmap_lo = 9000;
    log_blocks({2}, desc);
    expect_refused("a block bitmap outside its group");
    make();
    gd->block_bitmap_lo = 1;
    log_blocks({2}, desc);
    expect_refused("a block bitmap on the superblock");
    make();
    std::vector<u8> fine = block(2);
    log_blocks({2}, fine);
    gd->block_bitmap_lo = 0;
    log_blocks({2}, desc);
    expect_refused("the last copy of a descriptor block counts");
    // The same copies made sound mount, and what the replay put there is what the mount uses.
    make();
    gd->block_bitmap_lo = good;
    log_blocks({1, 2}, [&] {
        std::vector<u8> v = superblock_with([](e4_disk_superblock& d) { memcpy(d.volume_name, "replayed", 9); });
        v.insert(v.end(), desc.begin(), desc.end());
        return v;
    }());
    ASSERT_EQ(mount3(""), 0) << e2_log_text;
    EXPECT_STREQ(reinterpret_cast<const char*>(fs3->e2.disk->volume_name), "replayed");
    finish3();
    std::string out;
    EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
    EXPECT_NE(shell_output("dumpe2fs -h " + s.image).find("replayed"), std::string::npos);
}

// The journal inode's first indirect block, from debugfs's listing "(IND):N".
u64 journal_indirect_block(const std::string& stat) {
    size_t at = stat.find("(IND):");
    return at == std::string::npos ? 0 : std::stoull(stat.substr(at + 6));
}

TEST_F(e3_replay, tags_naming_the_log_itself_are_skipped) {
    // Log blocks 0 (its superblock), 1 (the descriptor that carries the tag) and 700, and the
    // block of the journal inode's map.
    for (u32 which : {0u, 1u, 700u, ~0u}) {
        SCOPED_TRACE(which);
        make();
        u64 target = which == ~0u ? journal_indirect_block(s.debugfs("stat <8>")) : journal_blocks()[which];
        ASSERT_NE(target, 0u);
        log_blocks({target, 5000}, [] {
            std::vector<u8> v(2048, 0xa5);
            return v;
        }());
        ASSERT_EQ(mount3(""), 0) << e2_log_text;
        finish3();
        EXPECT_NE(block(target), std::vector<u8>(1024, 0xa5));
        EXPECT_EQ(block(5000), std::vector<u8>(1024, 0xa5));
        std::string out;
        EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
    }
}

TEST_F(e3_replay, a_tag_past_the_volume_on_a_longer_device_is_skipped) {
    make(16384);
    log_blocks({5000, 7000}, std::vector<u8>(2048, 0x5a));
    // debugfs writes no tag past the volume: the descriptor's second tag is moved there.
    u64 at = journal_blocks()[1];
    std::vector<u8> desc = block(at);
    bool moved = false;
    for (u32 off = log_header_size; off + 4 <= 1024 && !moved; off += 4)
        if (be32_load(desc.data() + off) == 7000) {
            be32_store(desc.data() + off, 12000);
            moved = true;
        }
    ASSERT_TRUE(moved);
    patch_bytes(at * 1024, desc.data(), desc.size());
    ASSERT_EQ(mount3(""), 0) << e2_log_text;
    finish3();
    EXPECT_EQ(block(5000), std::vector<u8>(1024, 0x5a));
    EXPECT_EQ(block(12000), std::vector<u8>(1024, 0));
    std::string out;
    EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
}

TEST_F(e3_replay, a_log_too_short_for_a_transaction_is_refused) {
    for (u32 length : {2u, 100u, 1023u}) {
        SCOPED_TRACE(length);
        make();
        std::vector<u8> jsb = block(journal_blocks()[0]);
        be32_store(jsb.data() + log_sb_length, length);
        patch_bytes(journal_blocks()[0] * 1024, jsb.data(), jsb.size());
        expect_refused("short log");
    }
}

TEST_F(e3_replay, a_journal_inode_on_shared_or_free_blocks_is_refused) {
    make();
    std::vector<u64> jb = journal_blocks();
    shell_output("debugfs -w -R 'sif <8> block[1] " + std::to_string(jb[0]) + "' " + s.image);
    expect_refused("two log blocks on one device block");
    make();
    std::vector<u64> free = numbers_in(s.debugfs("ffb 1 6000"));
    ASSERT_FALSE(free.empty());
    ASSERT_EQ(std::find(jb.begin(), jb.end(), free.back()), jb.end());
    shell_output("debugfs -w -R 'sif <8> block[2] " + std::to_string(free.back()) + "' " + s.image);
    expect_refused("a log block on a free block");
}

TEST_F(e3_replay, an_orphan_chain_under_a_huge_inode_count_stays_bounded) {
    make();
    patch_superblock([](e4_disk_superblock& d) {
        d.inodes_count = 0xfffffff0;
        d.last_orphan = 11;
    });
    long r = mount3("");
    EXPECT_TRUE(r == 0 || r == -einval) << r;
    // The repeat set is sized by the inodes the groups hold, not by the claimed count.
    EXPECT_FALSE(logged("page allocator")) << e2_log_text;
}

TEST_F(e3_replay, the_most_negative_stored_error_is_reported_whole) {
    make();
    std::vector<u8> jsb = block(journal_blocks()[0]);
    be32_store(jsb.data() + log_sb_error, 0x80000000u);
    patch_bytes(journal_blocks()[0] * 1024, jsb.data(), jsb.size());
    ASSERT_EQ(mount3(""), 0) << e2_log_text;
    EXPECT_TRUE(logged("error 2147483648")) << e2_log_text;
    finish3();
    EXPECT_TRUE(s.superblock().state & ext_state_errors);
}

}  // namespace
}  // namespace kern
