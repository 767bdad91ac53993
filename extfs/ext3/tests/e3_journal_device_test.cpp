// A volume whose journal lives on a device of its own: the superblock names the device by its
// user-encoded number (as mke2fs records it) and the log by its volume id. Changes committed
// there and never written home are replayed by e2fsck from that device, and by our own mount.
#include "extfs/ext3/tests/e3_fixture.h"
#include "vfs/block/device_number.h"

namespace kern {
namespace {

using e3_journal_device = e3_test;

std::string uuid_text(const u8* id) {
    char out[37];
    snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", id[0], id[1],
             id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13], id[14], id[15]);
    return out;
}

std::string pattern(size_t n, u32 salt) {
    std::string t(n, 0);
    for (size_t i = 0; i < n; ++i)
        t[i] = char('a' + (i * 7 + salt * 3 + i / 1000) % 26);
    return t;
}

void copy(const std::string& from, const std::string& to) {
    ASSERT_EQ(std::system(("cp " + from + " " + to).c_str()), 0);
}

// The log device registered under a fresh number, and let go again.
struct log_device {
    file_block_device* file = nullptr;
    block_device_record* dev = nullptr;
    u32 number = 0;
    void open(const std::string& path, u32 minor) {
        number = device_number_of(7, minor);
        file = file_block_device_open(path, number, 0, false);
        ASSERT_NE(file, nullptr);
        dev = block_device_get_by_number(number);
        ASSERT_NE(dev, nullptr);
    }
    void close() {
        block_completions_run();
        buffer_lookup_caches_invalidate();
        if (dev)
            block_device_evict(dev);
        if (file)
            file_block_device_close(file);
        file = nullptr;
        dev = nullptr;
    }
};

TEST_F(e3_journal_device, committed_changes_on_the_log_device_are_replayed_by_e2fsck_and_by_our_mount) {
    for (const char* mode : {"data=journal", "data=ordered"}) {
        SCOPED_TRACE(mode);
        umount3();
        close_device();
        (void)std::system(("rm -rf " + s.tree + " && mkdir -p " + s.tree).c_str());
        write_host_file(s.tree + "/f", pattern(9000, 1));
        std::string log = s.dir + "/log.img";
        ASSERT_EQ(std::system(("mke2fs -q -F -O journal_dev -b 1024 " + log + " 1024 >/dev/null 2>&1").c_str()), 0);
        ASSERT_TRUE(s.make("-t ext3 -b 1024 -O ^has_journal", 8192, true));
        u32 f = ino_of("/f");

        // What mke2fs -J device= records, by hand (it takes block devices only): the log's
        // volume id and our device's number in the volume, the volume as the log's one user.
        e4_disk_superblock vol = s.superblock();
        u8 log_id[16];
        int fd = ::open(log.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pread(fd, log_id, 16, 1024 + 0x68), 16);
        u8 users[4] = {0, 0, 0, 1};
        ASSERT_EQ(pwrite(fd, users, 4, 2048 + 0x40), 4);
        ASSERT_EQ(pwrite(fd, vol.volume_id, 16, 2048 + 0x100), 16);
        ::close(fd);
        log_device ld;
        ld.open(log, next_minor++);
        write_host_file(s.dir + "/attach", "feature has_journal\nssv journal_inum 0\nssv journal_dev " +
                                               std::to_string(device_encode_new(ld.number)) + "\nssv journal_uuid " +
                                               uuid_text(log_id) + "\n");
        ASSERT_EQ(std::system(("debugfs -w -f " + s.dir + "/attach " + s.image + " >/dev/null 2>&1").c_str()), 0);
        int st = 0;
        std::string out = shell_output("e2fsck -fn -j " + log + " " + s.image + " 2>&1", &st);
        ASSERT_EQ(st, 0) << out;

        ASSERT_EQ(mount3(mode), 0) << e2_log_text;
        ASSERT_NE(fs3->journal_device, nullptr);
        std::string want = pattern(20000, 2);
        {
            inode_record* i = iget(f);
            ASSERT_NE(i, nullptr);
            ASSERT_EQ(write(i, 0, want), 0);
            inode_put(i);
        }
        sync_all();
        // Power goes here: the commit is on the log device, the volume still needs recovery.
        std::string cut_vol = s.dir + "/cut-vol.img", cut_log = s.dir + "/cut-log.img";
        copy(s.image, cut_vol);
        copy(log, cut_log);
        finish3();
        ld.close();
        out = shell_output("e2fsck -fn -j " + log + " " + s.image + " 2>&1", &st);
        EXPECT_EQ(st, 0) << out;
        EXPECT_EQ(s.debugfs("cat <" + std::to_string(f) + ">"), want);

        // e2fsck's replay of the cut, from the log device.
        std::string check_vol = s.dir + "/check-vol.img", check_log = s.dir + "/check-log.img";
        copy(cut_vol, check_vol);
        copy(cut_log, check_log);
        std::string dump = shell_output("dumpe2fs -h " + check_vol + " 2>&1");
        EXPECT_NE(dump.find("needs_recovery"), std::string::npos) << dump;
        (void)shell_output("e2fsck -E journal_only -p -j " + check_log + " " + check_vol + " 2>&1");
        out = shell_output("e2fsck -fn -j " + check_log + " " + check_vol + " 2>&1", &st);
        EXPECT_EQ(st, 0) << out;
        EXPECT_EQ(shell_output("debugfs -R 'cat <" + std::to_string(f) + ">' " + check_vol), want);

        // Our own replay of the same cut, with the log under a new number given as an option:
        // the mount takes it and records it in the superblock.
        copy(cut_vol, s.image);
        copy(cut_log, log);
        ld.open(log, next_minor++);
        std::string option = std::string(mode) + ",journal_dev=" + std::to_string(device_encode_new(ld.number));
        ASSERT_EQ(mount3(option.c_str()), 0) << e2_log_text;
        {
            inode_record* i = iget(f);
            ASSERT_NE(i, nullptr);
            EXPECT_EQ(read(i), want);
            inode_put(i);
        }
        finish3();
        ld.close();
        EXPECT_EQ(s.superblock().journal_device, device_encode_new(ld.number));
        out = shell_output("e2fsck -fn -j " + log + " " + s.image + " 2>&1", &st);
        EXPECT_EQ(st, 0) << out;
        EXPECT_EQ(s.debugfs("cat <" + std::to_string(f) + ">"), want);
    }
}

}  // namespace
}  // namespace kern
