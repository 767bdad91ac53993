#pragma once
// Host fixture for ext3 mounted through the file-system core: an mke2fs ext3 image behind a
// file block device, mounted as the ext3 type; files reached by inode number (directories
// look nothing up yet) and written, read and truncated through their page operations.
#include "extfs/ext3/e3_inode.h"
#include "extfs/ext3/e3_mount.h"
#include "extfs/ext3/e3_xattr.h"
#include "extfs/tests/e2_mount_fixture.h"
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
        if (!dev)
            open_device();
        static char opts[256];
        snprintf(opts, sizeof opts, "%s", options);
        mount_public* r = fstype_mount_into(&e3_fs_type, flags, disk->disk.name, opts);
        if (is_err(r))
            return ptr_err(r);
        m = r;
        fs3 = e3_sb(m->sb);
        return 0;
    }
    void umount3() {
        if (m)
            mount_release(m);
        m = nullptr;
        fs3 = nullptr;
        fs = nullptr;
        rcu_callbacks_run();
    }
    // Unmounts and lets the host tools see the image.
    void finish3() {
        umount3();
        close_device();
    }
    // The host build has no wall clock: deleted inodes carry a deletion time of 1, which
    // the checker takes for an orphan link. Those it names get a real time, then it must
    // find nothing else.
    int fsck_with_dtimes(std::string* out) {
        s.fsck(out);
        std::regex named(R"(Inode (\d+) was part of the orphaned inode list)");
        std::string cmds;
        for (auto it = std::sregex_iterator(out->begin(), out->end(), named); it != std::sregex_iterator(); ++it)
            cmds += "sif <" + (*it)[1].str() + "> dtime 1700000000\n";
        if (cmds.empty())
            return s.fsck(out);
        write_host_file(s.dir + "/dtimes", cmds);
        EXPECT_EQ(std::system(("debugfs -w -f " + s.dir + "/dtimes " + s.image + " >/dev/null 2>&1").c_str()), 0);
        return s.fsck(out);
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
    std::string read(inode_record* inode) {
        std::string out;
        s64 size = inode_size_read(inode);
        file_mapping_record* mp = &inode->data;
        for (u32 n = 0; s64(n) * page_size < size; ++n) {
            page_record* p = page_cache_lookup_or_add(mp, n, alloc_kernel);
            if (!p)
                break;
            if (!page_flag_test(p, pg_uptodate)) {
                EXPECT_EQ(mp->ops->read_page(nullptr, p), 0);
                page_bit_clear_wait(p, pg_locked);
            } else {
                page_unlock_and_wake(p);
            }
            u32 len = u32(std::min<s64>(page_size, size - s64(n) * page_size));
            out.append(static_cast<const char*>(page_address(p)), len);
            page_ref_drop(p);
        }
        return out;
    }
    int truncate(inode_record* inode, s64 size) {
        direntry e{};
        e.inode = inode;
        e.sb = inode->sb;
        attr_change_request r{};
        r.valid = attr_size;
        r.size = size;
        return inode->ops->setattr(&e, &r);
    }
    // Makes the file's pages reach the device (write-out, then the journal's commit).
    void sync_all() {
        ASSERT_NE(m, nullptr);
        sync_filesystem_pass(m->sb, 0);
        sync_filesystem_pass(m->sb, 1);
    }
};

}  // namespace kern
