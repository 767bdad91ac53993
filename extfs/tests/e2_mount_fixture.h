#pragma once
// Host fixture for ext2 mounted through the file-system core: an mke2fs image behind a file
// block device, mounted as the ext2 type, with the superblock record's end on unmount.
// std::regex trips gcc's uninitialised-use analysis inside its own headers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>

#include "extfs/e2_inode.h"
#include "extfs/tests/e2_fixture.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/mount.h"
#include "vfs/tests/vfs_fixture.h"

namespace kern {

class e2_sb_test : public e2_test {
protected:
    mount_public* m = nullptr;
    void SetUp() override {
        e2_test::SetUp();
        anonymous_devices_init();
        mount_tables_init();
        inode_wait_hook = host_wait_pause;
        if (!fstype_find("ext2")) {
            ASSERT_EQ(fstype_register(&e2_fs_type), 0);
        }
    }
    void TearDown() override {
        umount();
        rcu_callbacks_run();
        inode_wait_hook = nullptr;
        e2_test::TearDown();
    }
    long mount(const char* options = "", u32 flags = 0) {
        if (!dev)
            open_device();
        static char opts[256];
        snprintf(opts, sizeof opts, "%s", options);
        mount_public* r = fstype_mount_into(&e2_fs_type, flags, disk->disk.name, opts);
        if (is_err(r))
            return ptr_err(r);
        m = r;
        fs = e2_sb(m->sb);
        return 0;
    }
    void umount() {
        if (m)
            mount_release(m);
        m = nullptr;
        fs = nullptr;  // the superblock's end released the record
        rcu_callbacks_run();
    }
    void finish() {
        umount();
        close_device();
    }
    u32 ino_of(const std::string& path) {
        std::smatch mt;
        std::string st = s.debugfs("stat " + path);
        EXPECT_TRUE(std::regex_search(st, mt, std::regex(R"(Inode: (\d+))"))) << path;
        return u32(std::stoul(mt[1]));
    }
};


}  // namespace kern
