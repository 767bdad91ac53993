// The debug file system on the host: a backing device's directory and statistics appear when
// the device registers after the first mount (and for one registered before it), and go with
// its unregistration; a name taken twice is refused. The setup-data blocks recorded at start-up
// get their directories at the first mount.
#include <cstring>
#include <string>

#include "pseudofs/debug_fs.h"
#include "vfs/files/open_file.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/tests/vfs_fixture.h"
#include "vfs/writeback/backing_device.h"
#include "x86/cpu/setup_data.h"

namespace kern {
namespace {

// Each test mounts the debug file system through the fixture and looks at it as a reader would, by
// names and file contents. SetUp clears what an earlier test left and leaves mnt null, because the
// tests differ in what they register before mounting. walk turns a path into a held direntry or
// null, and cat builds on it to open, read and release one file. The checks therefore compare
// texts and missing names across registration, the first mount and unregistration.
class debug_fs_test : public vfs_test {
protected:
    mount_public* mnt = nullptr;
    backing_device_record early{}, later{};

    void SetUp() override {
        vfs_test::SetUp();
        // The file system's state and its type record are globals that outlive a test, so both are
        // cleared here. The type itself may still be registered from the test before, hence the
        // lookup ahead of registering it.
        debug_fs_forget();
        list_init(&debug_fs_type.superblocks);
        if (!fstype_find("debugfs")) {
            ASSERT_EQ(fstype_register(&debug_fs_type), 0);
        }
    }
    void TearDown() override {
        // A test that stopped before its mount leaves mnt null. The mount goes before the file
        // system's state is forgotten.
        if (mnt) mount_release(mnt);
        debug_fs_forget();
        vfs_test::TearDown();
    }
    // The returned direntry carries a reference the caller must put. Null covers a failed lookup
    // as well as a name that has a direntry but no inode.
    direntry* walk(const std::string& path) {
        direntry* d = direntry_hold(mnt->root);
        for (size_t at = 0; d && at < path.size();) {
            size_t slash = path.find('/', at);
            std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
            mutex_acquire(&d->inode->mutex);
            direntry* next = lookup_single_name(part.c_str(), d, int(part.size()));
            mutex_release(&d->inode->mutex);
            // The child was looked up before its parent's reference is dropped, so one reference
            // is held at a time on the way down.
            direntry_put(d);
            d = is_err_or_null(next) ? nullptr : next;
            if (d && !d->inode) {
                direntry_put(d);
                d = nullptr;
            }
            at = slash == std::string::npos ? path.size() : slash + 1;
        }
        return d;
    }
    // An absent file, a refused open and an empty read all give "", and a text is cut at 1000
    // bytes.
    std::string cat(const std::string& path) {
        direntry* d = walk(path);
        if (!d) return "";
        open_file f{};
        f.path = {mnt, d};
        f.mode = file_mode_read;
        f.ops = d->inode->default_file_ops;
        std::string out;
        if (!f.ops->open(d->inode, &f)) {
            s64 pos = 0;
            long r = f.ops->read(&f, reinterpret_cast<char*>(user_good), 1000, &pos);
            if (r > 0) out.assign(reinterpret_cast<char*>(user_good), size_t(r));
            if (f.ops->release) f.ops->release(d->inode, &f);
        }
        direntry_put(d);
        return out;
    }
};

TEST_F(debug_fs_test, backing_devices_have_statistics_while_registered) {
    ASSERT_EQ(backing_device_setup_named(&early, "early", 0), 0);
    mnt = fstype_mount_into(&debug_fs_type, 0, "none", nullptr);
    ASSERT_FALSE(is_err(mnt));
    EXPECT_EQ(mnt->root->inode->mode, inode_mode_directory | 0700);
    ASSERT_EQ(backing_device_setup_named(&later, "later", 0), 0);
    // Stored as 64 kB, which the statistics must show again as 64 kB below.
    ASSERT_EQ(backing_device_readahead_store(&later, "64", 2), 0);
    for (const char* name : {"early", "later"}) {
        std::string text = cat(std::string("backing_devices/") + name + "/stats");
        EXPECT_NE(text.find("dirty inodes:"), std::string::npos) << name;
        EXPECT_NE(text.find("on the device list:           1"), std::string::npos) << text;
    }
    EXPECT_NE(cat("backing_devices/later/stats").find("readahead:                   64 kB"), std::string::npos);
    EXPECT_TRUE(is_err(debug_fs_dir_create("backing_devices", nullptr)));

    backing_device_destroy(&later);
    EXPECT_EQ(walk("backing_devices/later"), nullptr);
    EXPECT_NE(cat("backing_devices/early/stats"), "");
    backing_device_destroy(&early);
    EXPECT_EQ(walk("backing_devices/early"), nullptr);
}

TEST_F(debug_fs_test, setup_data_blocks_recorded_at_start_up_appear_at_the_first_mount) {
    // Two blocks in the window, as start-up records them.
    const u64 at[2] = {0x3000000, 0x3000100};
    // The second payload begins with a zero byte, so its length is given explicitly; a plain
    // literal would end up empty.
    const std::string payload[2] = {"first block", std::string("\0\1\2", 3)};
    for (u32 i = 0; i < 2; i++) {
        // The payload starts 16 bytes into the block, and the recorded size counts the payload
        // alone.
        std::memcpy(phys_to_virt(uptr(at[i] + 16)), payload[i].data(), payload[i].size());
        setup_data_nodes[i] = {at[i], 0x5e7d0001 + i, u32(payload[i].size())};
    }
    setup_data_node_count = 2;
    mnt = fstype_mount_into(&debug_fs_type, 0, "none", nullptr);
    ASSERT_FALSE(is_err(mnt));
    for (u32 i = 0; i < 2; i++) {
        std::string dir = "setup_data/" + std::to_string(i);
        EXPECT_EQ(cat(dir + "/type"), "0x5e7d000" + std::to_string(i + 1) + "\n");
        EXPECT_EQ(cat(dir + "/data"), payload[i]);
        direntry* data = walk(dir + "/data");
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->inode->size, s64(payload[i].size()));
        EXPECT_EQ(data->inode->mode, inode_mode_regular | 0400);
        direntry_put(data);
    }
    EXPECT_EQ(walk("setup_data/2"), nullptr);
    // The count is global, so it is put back to zero for whatever runs next.
    setup_data_node_count = 0;
}

TEST_F(debug_fs_test, no_setup_data_directory_without_blocks) {
    setup_data_node_count = 0;
    mnt = fstype_mount_into(&debug_fs_type, 0, "none", nullptr);
    ASSERT_FALSE(is_err(mnt));
    EXPECT_EQ(walk("setup_data"), nullptr);
}

}  // namespace
}  // namespace kern
