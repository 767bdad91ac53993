#pragma once
// Host fixture for ext2 mounted through the file-system core: an mke2fs image behind a file
// block device, mounted as the ext2 type, with the superblock record's end on unmount.
// std::regex trips gcc's uninitialised-use analysis inside its own headers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include "extfs/ext2/e2_inode.h"
#include "extfs/ext2/tests/e2_fixture.h"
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


// The checker's verdict on an image; deleted inodes (whose deletion time is 1 on the host,
// which has no wall clock) get a real time first.
inline int fsck_image(const std::string& image, std::string* out) {
    int st = 0;
    *out = shell_output("e2fsck -fn " + image + " 2>&1", &st);
    std::string cmds;
    const std::string tail = " was part of the orphaned inode list";
    for (size_t at = out->find(tail); at != std::string::npos; at = out->find(tail, at + 1)) {
        size_t from = out->rfind("Inode ", at);
        if (from != std::string::npos)
            cmds += "sif <" + out->substr(from + 6, at - from - 6) + "> dtime 1700000000\n";
    }
    if (cmds.empty())
        return st;
    write_host_file(image + ".cmds", cmds);
    (void)std::system(("debugfs -w -f " + image + ".cmds " + image + " >/dev/null 2>&1").c_str());
    *out = shell_output("e2fsck -fn " + image + " 2>&1", &st);
    return st;
}

// The cut points of a write log: every prefix, or an even spread of about `most` of them with
// the whole log last.
inline std::vector<size_t> log_cut_points(size_t log_size, size_t most) {
    size_t step = log_size > most ? log_size / most : 1;
    std::vector<size_t> cuts;
    for (size_t k = 0; k < log_size; k += step)
        cuts.push_back(k);
    cuts.push_back(log_size);
    return cuts;
}

// The checker's verdict on the image the disk would hold had power gone after the first `k`
// writes of the log (base copied to work, the writes laid over it, the journal replayed).
inline int fsck_after_cut(const std::string& base, const std::string& work, const std::vector<file_block_log_entry>& log,
                          size_t k, std::string* out) {
    if (std::system(("cp --sparse=always " + base + " " + work).c_str()) != 0)
        return -1;
    int fd = ::open(work.c_str(), O_RDWR);
    if (fd < 0)
        return -1;
    for (size_t i = 0; i < k; ++i)
        if (log[i].kind == file_block_log_entry::write &&
            pwrite(fd, log[i].data.data(), log[i].data.size(), off_t(log[i].sector * 512)) != ssize_t(log[i].data.size())) {
            ::close(fd);
            return -1;
        }
    ::close(fd);
    (void)shell_output("e2fsck -E journal_only -p " + work + " 2>&1");
    return fsck_image(work, out);
}

}  // namespace kern
