#pragma once
// Host fixture for ext4 mounted through the file-system core: an mke2fs image behind a file
// block device, mounted as the ext4 type, with dumpe2fs and e2fsck as the oracles.
#include "ext4/alloc/e4_alloc.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/xattr/e4_xattr.h"
#include "ext4/mount/e4_mount.h"
#include "ext4/mount/e4_tuning.h"
#include "pseudofs/pifs.h"
#include "extfs/ext2/tests/e2_mount_fixture.h"
#include "irq_time/timers/wheel_timer.h"
#include "vfs/objects/fs_stats.h"

namespace kern {

class e4_test : public e2_sb_test {
protected:
    e4_fs_info* fs4 = nullptr;
    void SetUp() override {
        e2_sb_test::SetUp();
        wheel_base_init(0);  // the error-report timer is armed by errors
        // Mounts publish files: the registries start empty, as the memory does.
        kofs_reset();
        pifs_registry_reset();
        e4_volume_files_reset();
        if (!fstype_find("ext4")) {
            ASSERT_EQ(fstype_register(&e4_fs_type), 0);
        }
    }
    void TearDown() override {
        umount4();
        e4_xattr_exit();  // the attribute-block cache outlives mounts, not the test's memory
        rcu_callbacks_run();  // so does the inode cache, once the deferred frees are done
        e4_inode_cache_exit();
        e2_sb_test::TearDown();
        wheel_base_init(0);
    }
    long mount4(const char* options = "", u32 flags = 0) {
        long r = mount_as(&e4_fs_type, options_copy(options), flags);
        if (!r)
            fs4 = e4_sb(m->sb);
        return r;
    }
    void umount4() {
        umount();
        fs4 = nullptr;
    }
    void finish4() {
        umount4();
        close_device();
    }
    std::map<std::string, std::string> dumpe2fs_fields() { return colon_fields(shell_output("dumpe2fs -h " + s.image)); }
    std::string image_bytes() {
        std::vector<u8> v = file_range(s.image, 0, size_t(std::stoull(shell_output("stat -c %s " + s.image))));
        return std::string(v.begin(), v.end());
    }
};

}  // namespace kern
