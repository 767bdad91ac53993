// Loading a log: superblocks that must be refused, the version update, erase without replay,
// a log made in a fresh inode, abort keeping its error in the superblock, and a journal on a
// device of its own.
#include "extfs/journal/tests/journal_fixture.h"

namespace kern {
namespace {

using journal_load_test = journal_test;

// Rewrites a big-endian word of the log superblock in the image.
void patch_log_word(journal_test* t, const std::string& image, u64 sb_block, u32 bs, u32 offset, u32 value) {
    u8 bytes[4];
    // Log fields are big-endian on disk whatever the host's order: 2048 is stored as the bytes 00
    // 00 08 00.
    be32_store(bytes, value);
    int fd = ::open(image.c_str(), O_RDWR);
    // A failed assertion leaves only this helper, so the calling test goes on with the image
    // unpatched. The write goes to the host file itself, and callers make it while the device is
    // closed.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes, 4, off_t(sb_block * bs + offset)), 4);
    ::close(fd);
    (void)t;
}

TEST_F(journal_load_test, bad_log_superblocks_are_refused) {
    // Each row spoils one word of a good superblock. The checksum row only switches the feature on
    // and stores no matching checksum.
    struct row {
        const char* what;
        u32 offset, value;
    } rows[] = {
        {"another block size", log_sb_block_size, 2048},
        {"longer than the inode", log_sb_length, 4096},
        {"start outside the log", log_sb_start, 5000},
        {"first block outside the log", log_sb_first, 1024},
        {"a checksummed log whose superblock checksum fails", log_sb_incompat, log_incompat_csum_v3},
        {"an incompatible feature we do not read", log_sb_incompat, 0x20},
        {"not a log superblock", log_header_type, log_descriptor_block},
    };
    make(1024, 8192);
    std::string clean = file_bytes(s.image);
    u64 sb = inode_data_blocks(s.debugfs("stat <8>"))[0];
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Start again from the untouched image, or a row could be refused because of the word an
        // earlier row spoiled.
        write_host_file(s.image, clean);
        patch_log_word(this, s.image, sb, bs, r.offset, r.value);
        // The journal object is still made for a bad superblock (open_journal expects it
        // non-null); the refusal, -22 (EINVAL), comes from the load step.
        EXPECT_EQ(open_journal(), -22);
        // open_journal overwrites j and TearDown destroys only the last one, so each row must
        // release its own journal and device.
        journal1_destroy(j);
        j = nullptr;
        close_device();
    }
}

TEST_F(journal_load_test, a_revoke_count_past_its_block_fails_recovery) {
    make(1024, 8192);
    write_host_file(s.dir + "/d", std::string(1024, 'x'));
    // In debugfs, jo opens the journal, each jw adds a transaction (first block 5000 with the
    // contents of d, then a revoke of 5000) and jc closes it, which leaves a log that needs
    // replay.
    write_host_file(s.dir + "/script", "jo\njw -b 5000 " + s.dir + "/d\njw -r 5000\njc\n");
    shell_output("debugfs -w -f " + s.dir + "/script " + s.image);
    std::vector<u64> blocks = inode_data_blocks(s.debugfs("stat <8>"));
    // Log blocks: superblock, descriptor, data, commit, then the second transaction's revoke.
    patch_log_word(this, s.image, blocks[4], bs, log_revoke_count, 4096);
    // The count claims 4096 bytes in a 1024-byte block, so recovery must fail rather than read
    // past the end. TearDown destroys the journal left in j.
    EXPECT_NE(open_journal(), 0);
}

TEST_F(journal_load_test, version_one_is_updated_and_then_takes_revokes) {
    make(1024, 8192);
    u64 sb = inode_data_blocks(s.debugfs("stat <8>"))[0];
    // Only the type word changes, which is enough to make the log count as version one, where
    // revoke is not available.
    patch_log_word(this, s.image, sb, bs, log_header_type, log_superblock_v1);
    ASSERT_EQ(open_journal(), 0);
    EXPECT_EQ(journal1_features_available(j, 0, 0, log_incompat_revoke), 0);
    journal1_handle* h = journal1_handle_open(j, 2);
    ASSERT_FALSE(is_err(h));
    EXPECT_EQ(journal1_revoke(h, 5000, nullptr), -22);
    // A refused revoke does not abort the journal: the handle still closes with 0, and the same
    // journal can then be updated and used.
    EXPECT_EQ(journal1_handle_close(h), 0);
    ASSERT_EQ(journal1_format_update(j), 0);
    EXPECT_EQ(journal1_features_available(j, 0, 0, log_incompat_revoke), 1);
    ASSERT_EQ(transaction({5001}, 1, {5000}), 0);
    finish();
    std::string dump = s.debugfs("logdump");
    std::string fs = shell_output("dumpe2fs -h " + s.image);
    EXPECT_NE(fs.find("journal_incompat_revoke"), std::string::npos) << fs;
    std::string out;
    EXPECT_EQ(s.fsck(&out), 0) << out;
}

TEST_F(journal_load_test, erase_forgets_the_log_without_replaying_it) {
    make(1024, 8192);
    ASSERT_EQ(open_journal(), 0);
    // The synchronous close waits for the commit, so tag 3 is in the log when power goes, though
    // not yet at block 5000's home.
    ASSERT_EQ(transaction({5000}, 3), 0);
    crash();
    open_device();
    ASSERT_EQ(block_device_set_block_size(dev, bs), 0);
    log_blocks = inode_data_blocks(s.debugfs("stat <8>"));
    // Opened by hand because open_journal would replay the log at once; the erase has to come
    // between opening and loading.
    j = journal1_open_mapped(dev, u32(log_blocks.size()), bs, map_block, &log_blocks);
    ASSERT_NE(j, nullptr);
    ASSERT_EQ(journal1_log_erase(j, 1), 0);
    ASSERT_EQ(journal1_replay_and_load(j), 0);
    finish();
    // Tag 0 is the zero block mke2fs left: had the log been replayed, this would read 3.
    EXPECT_EQ(pattern_tag(home(s.image, 5000), 5000), 0u);
    std::string fs = shell_output("dumpe2fs -h " + s.image);
    EXPECT_NE(fs.find("Journal start:            0"), std::string::npos) << fs;
}

TEST_F(journal_load_test, abort_keeps_its_error_and_later_handles_fail) {
    make(1024, 8192);
    ASSERT_EQ(open_journal(), 0);
    ASSERT_EQ(transaction({5000}, 1), 0);
    journal1_abort(j, -5);
    EXPECT_TRUE(j->flags & j1_flag_aborted);
    EXPECT_EQ(journal1_error_read(j), -5);
    // An aborted journal gives out no handles; the error comes back inside the pointer, here -30
    // (EROFS), while the recorded cause stays -5 (EIO).
    EXPECT_EQ(reinterpret_cast<long>(journal1_handle_open(j, 1)), -30L);
    EXPECT_EQ(journal1_destroy(j), -5);
    j = nullptr;
    close_device();
    // The next load sees the error until it is acknowledged and cleared.
    ASSERT_EQ(open_journal(), 0);
    // Loading succeeds despite the stored error. The new journal object can only have got -5 from
    // the disk, and it refuses handles until the reset.
    EXPECT_EQ(journal1_error_read(j), -5);
    EXPECT_EQ(reinterpret_cast<long>(journal1_handle_open(j, 1)), -30L);
    journal1_error_reset(j);
    EXPECT_EQ(journal1_error_read(j), 0);
    ASSERT_EQ(transaction({5001}, 2), 0);
    finish();
    EXPECT_EQ(pattern_tag(home(s.image, 5001), 5001), 2u);
    std::string out;
    EXPECT_EQ(s.fsck(&out), 0) << out;
}

TEST_F(journal_load_test, a_log_created_in_a_fresh_inode_is_one_e2fsck_accepts) {
    make(1024, 8192);
    ASSERT_EQ(open_journal(), 0);
    finish();
    // Spoil the log superblock: creation rewrites all of it.
    u64 sb = inode_data_blocks(s.debugfs("stat <8>"))[0];
    patch_log_word(this, s.image, sb, bs, log_header_magic, 0);
    open_device();
    ASSERT_EQ(block_device_set_block_size(dev, bs), 0);
    // log_blocks still holds the list the earlier open_journal filled in; map_block reads it
    // through this pointer.
    j = journal1_open_mapped(dev, u32(log_blocks.size()), bs, map_block, &log_blocks);
    ASSERT_NE(j, nullptr);
    ASSERT_EQ(journal1_create_in_inode(j), 0);
    // No load step comes between: creation alone leaves the journal ready to take handles.
    ASSERT_EQ(transaction({5002}, 4), 0);
    finish();
    std::string out;
    EXPECT_EQ(s.fsck(&out), 0) << out;
    EXPECT_EQ(pattern_tag(home(s.image, 5002), 5002), 4u);
}

TEST_F(journal_load_test, a_journal_device_of_its_own) {
    std::string jdev = s.dir + "/journal.img";
    ASSERT_EQ(std::system(("mke2fs -q -F -O journal_dev -b 1024 " + jdev + " 2048 >/dev/null 2>&1").c_str()), 0);
    // The volume gets no journal inode, so open_journal, which lists the blocks of inode 8, cannot
    // be used here.
    make(1024, 8192, "-O ^has_journal");
    file_block_device* jdisk = file_block_device_open(jdev, device_number_of(7, 150), 0, false);
    ASSERT_NE(jdisk, nullptr);
    block_device_record* jd = block_device_get_by_number(device_number_of(7, 150));
    ASSERT_NE(jd, nullptr);
    ASSERT_EQ(block_device_set_block_size(jd, 1024), 0);
    open_device();
    ASSERT_EQ(block_device_set_block_size(dev, bs), 0);
    // The log superblock follows the journal device's own superblock (byte 1024: block 1); the
    // log's block numbers count from the device's start.
    j = journal1_open_external(jd, dev, 2, 2048, 1024);
    ASSERT_NE(j, nullptr);
    ASSERT_EQ(journal1_replay_and_load(j), 0);
    ASSERT_EQ(transaction({5000, 5001}, 5), 0);
    // Called directly rather than through finish, which drops the result and knows nothing of the
    // second device.
    EXPECT_EQ(journal1_destroy(j), 0);
    j = nullptr;
    block_completions_run();
    buffer_lookup_caches_invalidate();
    // Pending completions and cached buffers are dealt with first, and the block device is evicted
    // before the disk behind it closes.
    block_device_evict(jd);
    file_block_device_close(jdisk);
    close_device();
    // Tag 5 at home and a log start of 0 show that destroying the journal wrote the blocks back
    // and left the external log empty.
    EXPECT_EQ(pattern_tag(home(s.image, 5000), 5000), 5u);
    std::string dump = shell_output("dumpe2fs " + jdev + " 2>&1");
    EXPECT_NE(dump.find("Journal start:            0"), std::string::npos) << dump;
}

}  // namespace
}  // namespace kern
