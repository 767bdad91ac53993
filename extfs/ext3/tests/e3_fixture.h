#pragma once
// Host fixture for ext3 mounted through the file-system core: an mke2fs ext3 image behind a
// file block device, mounted as the ext3 type; files reached by inode number (directories
// look nothing up yet) and written, read and truncated through their page operations.
#include "extfs/ext3/e3_inode.h"
#include "extfs/ext3/e3_mount.h"
#include "extfs/ext3/e3_xattr.h"
#include "extfs/ext2/tests/e2_mount_fixture.h"
#include "memory/cache/page_cache.h"
#include "memory/pages/page_record.h"
#include "vfs/names/attr_change.h"
#include "vfs/writeback/sync_calls.h"

namespace kern {

class e3_test : public e2_sb_test {
protected:
    e3_fs_info* fs3 = nullptr;
    void SetUp() override {
        e2_sb_test::SetUp();
        if (!fstype_find("ext3")) {
            ASSERT_EQ(fstype_register(&e3_fs_type), 0);
        }
    }
    void TearDown() override {
        umount3();
        e3_xattr_exit();  // the attribute-block cache outlives mounts, not the test's memory
        e2_sb_test::TearDown();
    }
    long mount3(const char* options = "", u32 flags = 0) {
        long r = mount_as(&e3_fs_type, options_copy(options), flags);
        if (!r)
            fs3 = e3_sb(m->sb);
        return r;
    }
    void umount3() {
        umount();
        fs3 = nullptr;
    }
    // Unmounts and lets the host tools see the image.
    void finish3() {
        umount3();
        close_device();
    }
    inode_record* iget(u32 ino) {
        inode_record* i = e3_inode_get(m->sb, ino);
        EXPECT_FALSE(is_err(i)) << ino;
        return is_err(i) ? nullptr : i;
    }
    int write(inode_record* inode, s64 pos, const std::string& data) {
        file_mapping_record* mp = &inode->data;
        size_t done = 0;
        while (done < data.size()) {
            s64 at = pos + s64(done);
            u32 off = u32(at % page_size);
            u32 len = u32(std::min<size_t>(page_size - off, data.size() - done));
            page_record* page = nullptr;
            void* priv = nullptr;
            int err = mp->ops->write_begin(nullptr, mp, at, len, 0, &page, &priv);
            if (err)
                return err;
            memcpy(static_cast<char*>(page_address(page)) + off, data.data() + done, len);
            int n = mp->ops->write_end(nullptr, mp, at, len, len, page, priv);
            if (n != int(len))
                return n < 0 ? n : -eio;
            done += len;
        }
        return 0;
    }
    // Makes the file's pages reach the device (write-out, then the journal's commit).
    void sync_all() {
        ASSERT_NE(m, nullptr);
        sync_filesystem_pass(m->sb, 0);
        sync_filesystem_pass(m->sb, 1);
    }
};

}  // namespace kern
