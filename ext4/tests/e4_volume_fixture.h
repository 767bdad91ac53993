#pragma once
// Host fixture for the inode and map code on an ext4 image: an mke2fs image behind a file
// block device, mounted through the file-system core as a small test type whose fill routine
// loads only what the inode code reads (geometry, superblock, descriptors) and reads the
// root; no journal is opened (the images are made without one or used read-only).
#include "ext4/tests/e4_test_volume.h"
#include "ext4/extents/e4_extent.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/xattr/e4_xattr.h"
#include "extfs/ext2/tests/e2_mount_fixture.h"
#include "irq_time/timers/wheel_timer.h"
#include "memory/cache/page_cache.h"
#include "memory/objects/sized_alloc.h"
#include "memory/pages/page_record.h"
#include "vfs/names/attr_change.h"
#include "vfs/writeback/sync_calls.h"

namespace kern {

class e4_vol_test : public e2_sb_test {
protected:
    e4_fs_info* fs4 = nullptr;
    u32 options = 0;
    void SetUp() override {
        e2_sb_test::SetUp();
        // The error record arms a daily report timer.
        wheel_base_init(0);
        if (!fstype_find("e4inotest")) {
            ASSERT_EQ(fstype_register(&e4t_fs_type), 0);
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
    long mount4(u32 flags = 0) {
        long r = mount_as(&e4t_fs_type, &options, flags);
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
    inode_record* iget(u32 ino) {
        inode_record* i = e4_inode_get(m->sb, ino);
        EXPECT_FALSE(is_err(i)) << ino;
        return is_err(i) ? nullptr : i;
    }
    // debugfs's physical block for a logical block of a file (0 for a hole).
    u64 bmap(const std::string& path, u64 block) {
        std::string out = trim(s.debugfs("bmap " + path + " " + std::to_string(block)));
        return out.empty() ? ~0ull : std::stoull(out);
    }
};

}  // namespace kern
