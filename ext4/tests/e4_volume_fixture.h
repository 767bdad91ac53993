#pragma once
// Host fixture for the inode and map code on an ext4 image: an mke2fs image behind a file
// block device, mounted through the file-system core as a small test type whose fill routine
// loads only what the inode code reads (geometry, superblock, descriptors) and reads the
// root; no journal is opened (the images are made without one or used read-only).
#include "ext4/tests/e4_test_volume.h"
#include "ext4/e4_extent.h"
#include "ext4/e4_fs.h"
#include "ext4/e4_inode.h"
#include "extfs/tests/e2_mount_fixture.h"
#include "irq_time/wheel_timer.h"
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
        e2_sb_test::TearDown();
        wheel_base_init(0);
    }
    long mount4(u32 flags = 0) {
        if (!dev)
            open_device();
        mount_public* r = fstype_mount_into(&e4t_fs_type, flags, disk->disk.name, &options);
        if (is_err(r))
            return ptr_err(r);
        m = r;
        fs4 = e4_sb(m->sb);
        return 0;
    }
    void umount4() {
        if (m)
            mount_release(m);
        m = nullptr;
        fs4 = nullptr;
        fs = nullptr;
        rcu_callbacks_run();
    }
    void finish4() {
        umount4();
        close_device();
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
};

}  // namespace kern
