#pragma once
// Host fixture for ext2 mounted through the file-system core: an mke2fs image behind a file
// block device, mounted as the ext2 type, with the superblock record's end on unmount.
// std::regex trips gcc's uninitialised-use analysis inside its own headers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>

#include "extfs/e2_inode.h"
#include "extfs/tests/e2_fixture.h"
#include "memory/cache/page_cache.h"
#include "memory/pages/page_record.h"
#include "vfs/names/attr_change.h"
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
    // Mounts the image as `type` with the mount data: 0 or the error.
    long mount_as(fs_type_record* type, void* data, u32 flags) {
        if (!dev)
            open_device();
        mount_public* r = fstype_mount_into(type, flags, disk->disk.name, data);
        if (is_err(r))
            return ptr_err(r);
        m = r;
        return 0;
    }
    // The option text copied where the mount may keep it.
    static char* options_copy(const char* options) {
        static char opts[256];
        snprintf(opts, sizeof opts, "%s", options);
        return opts;
    }
    long mount(const char* options = "", u32 flags = 0) {
        long r = mount_as(&e2_fs_type, options_copy(options), flags);
        if (!r)
            fs = e2_sb(m->sb);
        return r;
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
    // A file's bytes through its page cache and read operation.
    std::string read(inode_record* inode) {
        std::string out;
        s64 size = inode_size_read(inode);
        file_mapping_record* mp = &inode->data;
        for (u32 n = 0; s64(n) * page_size < size; ++n) {
            page_record* p = page_cache_lookup_or_add(mp, n, alloc_kernel);
            EXPECT_NE(p, nullptr);
            if (!p)
                break;
            if (!page_flag_test(p, pg_uptodate)) {
                EXPECT_EQ(mp->ops->read_page(nullptr, p), 0);
                page_bit_clear_wait(p, pg_locked);
            } else {
                page_unlock_and_wake(p);
            }
            EXPECT_TRUE(page_flag_test(p, pg_uptodate));
            u32 len = u32(std::min<s64>(page_size, size - s64(n) * page_size));
            out.append(static_cast<const char*>(page_address(p)), len);
            page_ref_drop(p);
        }
        return out;
    }
    // A size change through the inode's set-attributes operation.
    int truncate(inode_record* inode, s64 size) {
        direntry e{};
        e.inode = inode;
        e.sb = inode->sb;
        attr_change_request r{};
        r.valid = attr_size;
        r.size = size;
        return inode->ops->setattr(&e, &r);
    }
    // The host build has no wall clock: deleted inodes carry a deletion time of 1, which the
    // checker takes for an orphan link. Those it names get a real time, then it must find
    // nothing else.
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
    u32 ino_of(const std::string& path) {
        std::smatch mt;
        std::string st = s.debugfs("stat " + path);
        EXPECT_TRUE(std::regex_search(st, mt, std::regex(R"(Inode: (\d+))"))) << path;
        return u32(std::stoul(mt[1]));
    }
};


}  // namespace kern
