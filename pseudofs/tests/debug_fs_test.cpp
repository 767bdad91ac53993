// The debug file system on the host: a backing device's directory and statistics appear when
// the device registers after the first mount (and for one registered before it), and go with
// its unregistration; a name taken twice is refused.
#include <string>

#include "pseudofs/debug_fs.h"
#include "vfs/files/open_file.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/tests/vfs_fixture.h"
#include "vfs/writeback/backing_device.h"

namespace kern {
namespace {

class debug_fs_test : public vfs_test {
protected:
    mount_public* mnt = nullptr;
    backing_device_record early{}, later{};

    void SetUp() override {
        vfs_test::SetUp();
        debug_fs_forget();
        list_init(&debug_fs_type.superblocks);
        if (!fstype_find("debugfs")) {
            ASSERT_EQ(fstype_register(&debug_fs_type), 0);
        }
    }
    void TearDown() override {
        if (mnt) mount_release(mnt);
        debug_fs_forget();
        vfs_test::TearDown();
    }
    direntry* walk(const std::string& path) {
        direntry* d = direntry_hold(mnt->root);
        for (size_t at = 0; d && at < path.size();) {
            size_t slash = path.find('/', at);
            std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
            mutex_acquire(&d->inode->mutex);
            direntry* next = lookup_single_name(part.c_str(), d, int(part.size()));
            mutex_release(&d->inode->mutex);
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
            f.ops->release(d->inode, &f);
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

}  // namespace
}  // namespace kern
