// ext2 names and file data through the inode operations: mke2fs -d trees read back byte for
// byte, write workloads judged by e2fsck -fn and debugfs after the unmount, and directories
// whose pages cannot be read refusing to count as empty; and crafted volumes (debugfs patches)
// whose sizes, block pointers, descriptors and bitmaps lie.
#include <sys/stat.h>

#include <array>
#include <map>
#include <functional>
#include <set>

#include "core/log/taint.h"
#include "extfs/ext2/e2_alloc_map.h"
#include "extfs/ext2/e2_dir.h"
#include "extfs/ext2/e2_ops.h"
#include "extfs/ext2/tests/e2_mount_fixture.h"
#include "extfs/shared/tests/ext_child_lookup.h"
#include "memory/pages/page_alloc.h"
#include "memory/cache/page_cache.h"
#include "memory/pages/page_flags.h"
#include "memory/cache/file_io.h"
#include "vfs/names/attr_change.h"
#include "vfs/pipes/ioctl.h"
#include "vfs/names/path_walk.h"

namespace kern {
namespace {

class e2_names : public e2_sb_test {
protected:
    std::vector<direntry*> held;
    // The host build has no wall clock, so deleted inodes carry a deletion time of 0: those the
    // checker names get one, then it must find nothing else.
    int fsck_with_dtimes(std::string* out) {
        s.fsck(out);
        std::regex zero(R"(Deleted inode (\d+) has zero dtime)");
        std::string cmds;
        for (auto it = std::sregex_iterator(out->begin(), out->end(), zero); it != std::sregex_iterator(); ++it)
            cmds += "sif <" + (*it)[1].str() + "> dtime 1700000000\n";
        write_host_file(s.dir + "/dtimes", cmds);
        EXPECT_EQ(std::system(("debugfs -w -f " + s.dir + "/dtimes " + s.image + " >/dev/null 2>&1").c_str()), 0);
        return s.fsck(out);
    }
    void TearDown() override {
        for (direntry* e : held)
            direntry_put(e);
        held.clear();
        e2_sb_test::TearDown();
    }
    void drop_held() {
        for (direntry* e : held)
            direntry_put(e);
        held.clear();
    }
    void done() {
        drop_held();
        finish();
    }
    void remount() {
        drop_held();
        umount();
        ASSERT_EQ(mount(), 0) << e2_log_text;
    }
    // The entry of the name under `parent`, looked up (negative when absent), or null on error.
    direntry* child(direntry* parent, const std::string& name, long* err = nullptr) {
        direntry* e = direntry_alloc_named(parent, name.c_str());
        EXPECT_NE(e, nullptr);
        e = ext_child_lookup(parent, e, err);
        if (e)
            held.push_back(e);
        return e;
    }
    direntry* walk(const std::string& path) {
        direntry* e = m->root;
        size_t p = 1;
        while (e && p < path.size()) {
            size_t q = path.find('/', p);
            if (q == std::string::npos)
                q = path.size();
            e = child(e, path.substr(p, q - p));
            if (e && !e->inode)
                return nullptr;
            p = q + 1;
        }
        return e;
    }
    int create(direntry* dir, const std::string& name, u16 mode = 0100644) {
        return dir->inode->ops->create(dir->inode, child(dir, name), mode, nullptr);
    }
    int mkdir(direntry* dir, const std::string& name) { return dir->inode->ops->mkdir(dir->inode, child(dir, name), 0755); }
    void write(inode_record* inode, s64 pos, const std::string& data) {
        file_mapping_record* mp = &inode->data;
        size_t done = 0;
        while (done < data.size()) {
            s64 at = pos + s64(done);
            u32 off = u32(at % page_size);
            u32 len = u32(std::min<size_t>(page_size - off, data.size() - done));
            page_record* page = nullptr;
            void* priv = nullptr;
            ASSERT_EQ(mp->ops->write_begin(nullptr, mp, at, len, 0, &page, &priv), 0);
            memcpy(static_cast<char*>(page_address(page)) + off, data.data() + done, len);
            ASSERT_EQ(mp->ops->write_end(nullptr, mp, at, len, len, page, priv), int(len));
            done += len;
        }
    }
    std::string link_text(inode_record* inode) {
        if (inode->ops == &e2_fast_symlink_inode_ops)
            return std::string(reinterpret_cast<const char*>(e2_i(inode)->block_map), size_t(inode_size_read(inode)));
        return read(inode);
    }
    int truncate(direntry* e, s64 size) {
        attr_change_request r{};
        r.valid = attr_size;
        r.size = size;
        return e->inode->ops->setattr(e, &r);
    }
    struct listed {
        std::string name;
        u32 ino, type;
    };
    std::vector<listed> list(inode_record* dir) {
        std::vector<listed> v;
        open_file f{};
        f.inode = dir;
        f.version = dir->version;
        auto fill = [](void* ctx, const char* name, int len, s64, u64 ino, u32 type) {
            static_cast<std::vector<listed>*>(ctx)->push_back({std::string(name, size_t(len)), u32(ino), type});
            return 0;
        };
        EXPECT_EQ(e2_dir_entries_read(&f, &v, fill), 0);
        return v;
    }
    // Every name, type, link text and byte of the staging tree under `host` against the
    // mounted directory.
    void compare_tree(const std::string& host, direntry* dir) {
        std::set<std::string> seen;
        for (const listed& l : list(dir->inode)) {
            if (l.name == "." || l.name == "..")
                continue;
            if (l.name == "lost+found" && host == s.tree)
                continue;
            SCOPED_TRACE(host + "/" + l.name);
            seen.insert(l.name);
            struct stat st;
            ASSERT_EQ(lstat((host + "/" + l.name).c_str(), &st), 0);
            direntry* e = child(dir, l.name);
            ASSERT_TRUE(e && e->inode);
            EXPECT_EQ(e->inode->number, l.ino);
            EXPECT_EQ(e->inode->mode & 0xf000, st.st_mode & 0xf000);
            EXPECT_EQ(e->inode->mode & 07777, st.st_mode & 07777);
            EXPECT_EQ(inode_size_read(e->inode), S_ISDIR(st.st_mode) ? inode_size_read(e->inode) : s64(st.st_size));
            // Readers get the type as the mode's type bits say it (what fts and rm go by).
            EXPECT_EQ(l.type, e2_has_incompat(fs, ext_incompat_filetype) ? u32(st.st_mode >> 12) : 0u);
            if (S_ISDIR(st.st_mode)) {
                compare_tree(host + "/" + l.name, e);
            } else if (S_ISLNK(st.st_mode)) {
                char buf[4096];
                ssize_t n = readlink((host + "/" + l.name).c_str(), buf, sizeof buf);
                EXPECT_EQ(link_text(e->inode), std::string(buf, size_t(n)));
            } else if (S_ISREG(st.st_mode)) {
                std::vector<u8> want = file_range(host + "/" + l.name, 0, size_t(st.st_size));
                std::string got = read(e->inode);
                EXPECT_TRUE(got == std::string(want.begin(), want.end())) << "content differs";
            }
        }
        std::string cmd = "ls -A " + host + (host == s.tree ? " | grep -vx lost+found" : "") + " | wc -l";
        EXPECT_EQ(seen.size(), std::stoul(shell_output(cmd)));
    }
};

void stage_tree(ext_scratch& s) {
    std::string t = s.tree;
    std::string long_name(255, 'n');
    ASSERT_EQ(std::system(("mkdir -p " + t + "/d/e/f && ln -s short " + t + "/fast && ln -s " + std::string(200, 'x') +
                           " " + t + "/slow && truncate -s 5M " + t + "/sparse && printf end >> " + t +
                           "/sparse && printf mid | dd of=" + t + "/sparse bs=1 seek=2100000 conv=notrunc status=none")
                              .c_str()),
              0);
    std::string data;
    for (int i = 0; i < 300000; ++i)
        data += char('a' + i % 23);
    write_host_file(t + "/d/big", data);
    write_host_file(t + "/d/e/" + long_name, "long name");
    ASSERT_EQ(std::system(("ln " + t + "/d/big " + t + "/d/e/f/hard").c_str()), 0);
    for (int i = 0; i < 120; ++i)
        write_host_file(t + "/d/e/f/file-with-a-longish-name-" + std::to_string(i), std::to_string(i));
}

TEST_F(e2_names, mke2fs_trees_read_back_byte_for_byte) {
    stage_tree(s);
    for (const char* opts : {"-t ext2 -b 1024", "-t ext2 -b 2048 -r 0", "-t ext2 -b 4096", "-t ext2 -b 1024 -r 0"}) {
        SCOPED_TRACE(opts);
        done();
        ASSERT_TRUE(s.make(opts, 16384, true));
        ASSERT_EQ(mount(), 0) << e2_log_text;
        compare_tree(s.tree, m->root);
        drop_held();
    }
}

TEST_F(e2_names, write_workload_leaves_a_volume_e2fsck_accepts) {
    for (const char* opts : {"-t ext2 -b 1024", "-t ext2 -b 4096 -r 0"}) {
        SCOPED_TRACE(opts);
        done();
        ASSERT_TRUE(s.make(opts, 16384));
        ASSERT_EQ(mount(), 0) << e2_log_text;
        direntry* root = m->root;
        std::string big;
        for (int i = 0; i < 700000; ++i)
            big += char('A' + i % 26);
        ASSERT_EQ(create(root, "big"), 0);
        write(walk("/big")->inode, 0, big);
        ASSERT_EQ(create(root, "sparse"), 0);
        write(walk("/sparse")->inode, 3 << 20, "far");
        ASSERT_EQ(mkdir(root, "a"), 0);
        ASSERT_EQ(mkdir(walk("/a"), "b"), 0);
        ASSERT_EQ(mkdir(root, "c"), 0);
        // Enough names to grow /a past one page of 1 KB chunks.
        for (int i = 0; i < 150; ++i)
            ASSERT_EQ(create(walk("/a"), "entry-with-a-long-name-" + std::to_string(i)), 0) << i;
        EXPECT_EQ(create(walk("/a"), "entry-with-a-long-name-7"), -eexist);
        EXPECT_GT(inode_size_read(walk("/a")->inode), s64(page_size));
        for (int i = 0; i < 150; i += 2) {
            direntry* a = walk("/a");
            ASSERT_EQ(a->inode->ops->unlink(a->inode, child(a, "entry-with-a-long-name-" + std::to_string(i))), 0);
        }
        direntry* a = walk("/a");
        EXPECT_EQ(a->inode->ops->symlink(a->inode, child(a, "fast"), "../big"), 0);
        EXPECT_EQ(a->inode->ops->symlink(a->inode, child(a, "slow"), std::string(300, 's').c_str()), 0);
        EXPECT_EQ(a->inode->ops->mknod(a->inode, child(a, "tty"), 020620, device_number_of(4, 300)), 0);
        EXPECT_EQ(a->inode->ops->link(walk("/big"), a->inode, child(a, "big-link")), 0);
        EXPECT_EQ(walk("/big")->inode->link_count, 2u);
        // Renames: a file over another, a directory to another parent, a directory in place.
        ASSERT_EQ(create(root, "victim"), 0);
        write(walk("/victim")->inode, 0, "gone");
        EXPECT_EQ(root->inode->ops->rename(root->inode, walk("/sparse"), root->inode, walk("/victim")), 0);
        u32 root_links = root->inode->link_count;
        EXPECT_EQ(root->inode->ops->rename(root->inode, walk("/c"), walk("/a/b")->inode, child(walk("/a/b"), "c2")), 0);
        EXPECT_EQ(root->inode->link_count, root_links - 1);
        EXPECT_EQ(walk("/a/b")->inode->link_count, 3u);
        direntry* b = walk("/a/b");
        EXPECT_EQ(b->inode->ops->rename(b->inode, walk("/a/b/c2"), b->inode, child(b, "c3")), 0);
        EXPECT_EQ(walk("/a/b")->inode->link_count, 3u);
        // A non-empty directory stays; an empty one goes.
        EXPECT_EQ(root->inode->ops->rmdir(root->inode, walk("/a")), -enotempty);
        ASSERT_EQ(mkdir(root, "empty"), 0);
        EXPECT_EQ(root->inode->ops->rmdir(root->inode, walk("/empty")), 0);
        EXPECT_EQ(root->inode->ops->unlink(root->inode, child(root, "absent")), -enoent);
        long err = 0;
        EXPECT_EQ(child(root, std::string(256, 'x'), &err), nullptr);
        EXPECT_EQ(err, -enametoolong);
        // Truncation down inside the double-indirect range and up again; unlink while open.
        EXPECT_EQ(truncate(walk("/big"), 300001), 0);
        EXPECT_EQ(truncate(walk("/victim"), 5000), 0);
        ASSERT_EQ(create(root, "open"), 0);
        inode_record* open = walk("/open")->inode;
        inode_hold(open);
        EXPECT_EQ(root->inode->ops->unlink(root->inode, walk("/open")), 0);
        write(open, 0, big);
        EXPECT_EQ(read(open), big);
        inode_put(open);  // the last close: the blocks go
        remount();
        EXPECT_EQ(read(walk("/big")->inode), big.substr(0, 300001));
        std::string far = read(walk("/victim")->inode);
        EXPECT_EQ(far.size(), 5000u);
        EXPECT_EQ(far, std::string(5000, '\0'));
        EXPECT_EQ(link_text(walk("/a/slow")->inode), std::string(300, 's'));
        {
            // A walk follows a page-backed link through the inode's own operations.
            direntry* slow = walk("/a/slow");
            ASSERT_NE(slow->inode->ops->follow_link, nullptr);
            lookup_state st{};
            void* cookie = slow->inode->ops->follow_link(slow, &st);
            ASSERT_FALSE(is_err(st.saved_names[0]));
            EXPECT_EQ(std::string(st.saved_names[0]), std::string(300, 's'));
            slow->inode->ops->put_link(slow, &st, cookie);
        }
        EXPECT_EQ(link_text(walk("/a/fast")->inode), "../big");
        done();
        std::string out;
        EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
        std::string ls = s.debugfs("ls -l /a");
        EXPECT_NE(ls.find("entry-with-a-long-name-149"), std::string::npos) << ls;
        EXPECT_EQ(ls.find("entry-with-a-long-name-148"), std::string::npos);
        EXPECT_NE(s.debugfs("ls /a/b").find("c3"), std::string::npos);
        EXPECT_NE(s.debugfs("stat /big").find("Links: 2"), std::string::npos);
        EXPECT_EQ(s.debugfs("cat /a/big-link"), big.substr(0, 300001));
        EXPECT_NE(s.debugfs("stat /a/tty").find("Device major/minor number: 04:300"), std::string::npos)
            << s.debugfs("stat /a/tty");
        EXPECT_EQ(s.debugfs("ls /").find("open"), std::string::npos);
    }
}

// A directory whose later page fails its check may hold names there: it is not empty, so
// neither rmdir nor a rename onto it removes anything.
// A volume out of inodes refuses the next file with a plain error: the record made for it
// ends without a kernel warning.
TEST_F(e2_names, running_out_of_inodes_is_a_plain_error) {
    ASSERT_TRUE(s.make("-t ext2 -b 1024 -N 16", 1024));
    ASSERT_EQ(mount(), 0) << e2_log_text;
    taint_bits = 0;
    int r = 0;
    for (int i = 0; i < 64 && r == 0; ++i)
        r = create(m->root, "f" + std::to_string(i));
    EXPECT_EQ(r, -enospc);
    EXPECT_FALSE(taint_flag_test(taint_warning)) << e2_log_text;
    done();
}

TEST_F(e2_names, unreadable_directory_pages_count_as_not_empty) {
    ASSERT_TRUE(s.make("-t ext2 -b 1024", 8192));
    ASSERT_EQ(mount(), 0) << e2_log_text;
    ASSERT_EQ(mkdir(m->root, "d"), 0);
    ASSERT_EQ(mkdir(m->root, "other"), 0);
    for (int i = 0; i < 90; ++i)
        ASSERT_EQ(create(walk("/d"), "name-padding-padding-padding-padding-" + std::to_string(i)), 0);
    ASSERT_GT(inode_size_read(walk("/d")->inode), s64(page_size));
    for (int i = 0; i < 90; ++i) {
        direntry* d = walk("/d");
        ASSERT_EQ(d->inode->ops->unlink(d->inode, child(d, "name-padding-padding-padding-padding-" + std::to_string(i))), 0);
    }
    EXPECT_EQ(e2_dir_is_empty(walk("/d")->inode), 1);
    done();
    // Block 4 of /d (page 1) gets a record length below 12.
    u64 phys = std::stoull(trim(s.debugfs("bmap /d 4")));
    u16 bad = 3;
    patch_bytes(phys * 1024 + 4, &bad, 2);
    ASSERT_EQ(mount(), 0) << e2_log_text;
    direntry* root = m->root;
    EXPECT_EQ(root->inode->ops->rmdir(root->inode, walk("/d")), -enotempty);
    EXPECT_TRUE(logged("bad entry in directory")) << e2_log_text;
    EXPECT_EQ(root->inode->ops->rename(root->inode, walk("/other"), root->inode, walk("/d")), -enotempty);
    EXPECT_NE(walk("/d"), nullptr);
    EXPECT_NE(walk("/other"), nullptr);
}

// The extent report walks the block map: its extents, in device blocks, are the runs of
// debugfs's block list for the same file.
TEST_F(e2_names, extent_report_matches_debugfs_blocks) {
    std::string t = s.tree;
    ASSERT_EQ(std::system(("mkdir -p " + t + " && truncate -s 3M " + t + "/holes && printf abc | dd of=" + t +
                           "/holes bs=1 seek=20000 conv=notrunc status=none && head -c 300000 /dev/urandom | dd of=" + t +
                           "/holes bs=1024 seek=1000 conv=notrunc status=none")
                              .c_str()),
              0);
    ASSERT_TRUE(s.make("-t ext2 -b 1024", 16384, true));
    ASSERT_EQ(mount(), 0) << e2_log_text;
    direntry* e = walk("/holes");
    ASSERT_TRUE(e && e->inode);
    u32 saved_limit = current_thread()->user_address_limit;
    current_thread()->user_address_limit = 0xfffffffe;  // the record array counts as user memory
    std::vector<extent_record> recs(64);
    extent_map_state st{0, 0, u32(recs.size()), recs.data()};
    EXPECT_EQ(e->inode->ops->extent_map(e->inode, &st, 0, u64(1) << 40), 0);
    current_thread()->user_address_limit = saved_limit;
    // debugfs: the data blocks in logical order (indirect blocks interleaved, shown as IND etc).
    std::string bl = s.debugfs("stat /holes");
    std::regex run(R"(\((\d+)(?:-(\d+))?\):(\d+)(?:-(\d+))?)");
    std::vector<std::array<u64, 3>> want;  // logical, physical, count (in blocks)
    for (auto it = std::sregex_iterator(bl.begin(), bl.end(), run); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        u64 l0 = std::stoull(m[1]), l1 = m[2].matched ? std::stoull(m[2]) : l0, p0 = std::stoull(m[3]);
        if (!want.empty() && want.back()[0] + want.back()[2] == l0 && want.back()[1] + want.back()[2] == p0)
            want.back()[2] += l1 - l0 + 1;
        else
            want.push_back({l0, p0, l1 - l0 + 1});
    }
    EXPECT_GE(want.size(), 3u) << bl;  // the lone block, then runs broken by the indirect blocks
    ASSERT_EQ(st.mapped, want.size()) << bl;
    for (u32 i = 0; i < st.mapped; ++i) {
        EXPECT_EQ(recs[i].logical, want[i][0] * 1024) << i;
        EXPECT_EQ(recs[i].physical, want[i][1] * 1024) << i;
        EXPECT_EQ(recs[i].length, want[i][2] * 1024) << i;
    }
    EXPECT_TRUE(recs[st.mapped - 1].flags & extent_last);
}


// A file past 4 GiB: its size comes from both halves and its last page reads back; the
// volume carries the large-file feature mke2fs set for it.
TEST_F(e2_names, a_file_past_4_gib_reads_back_its_tail) {
    std::string t = s.tree;
    const u64 at = (u64(1) << 32) + 5000;
    ASSERT_EQ(std::system(("mkdir -p " + t + " && printf head > " + t + "/huge && printf tail | dd of=" + t +
                           "/huge bs=1 seek=" + std::to_string(at) + " conv=notrunc status=none")
                              .c_str()),
              0);
    ASSERT_TRUE(s.make("-t ext2 -b 4096", 16384, true));
    ASSERT_EQ(mount(), 0) << e2_log_text;
    EXPECT_TRUE(e2_has_ro_compat(fs, ext_ro_compat_large_file));
    inode_record* in = walk("/huge")->inode;
    EXPECT_EQ(inode_size_read(in), s64(at + 4));
    file_mapping_record* mp = &in->data;
    for (u64 pos : {u64(0), at}) {
        page_record* p = page_cache_read_flags_wait(mp, u32(pos >> page_shift), alloc_kernel);
        ASSERT_FALSE(is_err(p));
        EXPECT_EQ(std::string(static_cast<const char*>(page_address(p)) + pos % page_size, 4), pos ? "tail" : "head");
        page_ref_drop(p);
    }
}

// Bytes a mapping wrote past the end of a file, in its last page, are no part of it: whether
// the page is written out first or the file grows over them (by a size change, or by a write
// further on or later in the same page), they read back as zeros, in the cache and on the disk.
TEST_F(e2_names, bytes_mapped_past_the_end_never_reach_the_file) {
    enum grow { by_truncate, by_write_further, by_write_in_page, written_out_first };
    const struct {
        const char* name;
        grow how;
    } cases[] = {{"truncated", by_truncate},
                 {"written-further", by_write_further},
                 {"written-in-page", by_write_in_page},
                 {"written-out", written_out_first}};
    // A write as the write call makes it (the tail is the call's to clear, not the file
    // system's write preparation).
    auto write_call = [](inode_record* in, s64 pos, const std::string& d) {
        page_record* page = nullptr;
        void* priv = nullptr;
        ASSERT_EQ(mapping_op_write_begin(nullptr, &in->data, pos, u32(d.size()), 0, &page, &priv), 0);
        memcpy(static_cast<char*>(page_address(page)) + pos % page_size, d.data(), d.size());
        ASSERT_EQ(mapping_op_write_end(nullptr, &in->data, pos, u32(d.size()), u32(d.size()), page, priv),
                  int(d.size()));
    };
    // Where two contents first differ, or -1: a page of zeros is no message to read.
    auto differs_at = [](const std::string& a, const std::string& b) {
        for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
            if (a[i] != b[i])
                return long(i);
        return a.size() == b.size() ? -1L : long(std::min(a.size(), b.size()));
    };
    for (const char* opts : {"-t ext2 -b 1024", "-t ext2 -b 4096"}) {
        SCOPED_TRACE(opts);
        done();
        ASSERT_TRUE(s.make(opts, 4096));
        ASSERT_EQ(mount(), 0) << e2_log_text;
        std::string head(100, 'h');
        std::map<std::string, std::string> want;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_EQ(create(m->root, c.name), 0);
            inode_record* in = walk(std::string("/") + c.name)->inode;
            write(in, 0, head);
            // What a store through a shared mapping of the last page does: the page's bytes
            // past the size change and the page is dirty.
            page_record* p = page_cache_find(&in->data, 0);
            ASSERT_NE(p, nullptr);
            memset(static_cast<char*>(page_address(p)) + 200, 'X', 50);
            memset(static_cast<char*>(page_address(p)) + 1500, 'Y', 50);
            page_mark_dirty(p);
            page_ref_drop(p);
            std::string w = head;
            switch (c.how) {
            case by_truncate:
                ASSERT_EQ(truncate(walk(std::string("/") + c.name), 8192), 0);
                w.resize(8192, '\0');
                break;
            case by_write_further:
                write_call(in, 6000, "tail");
                w.resize(6000, '\0');
                w += "tail";
                break;
            case by_write_in_page:
                write_call(in, 1520, "mid");
                w.resize(1520, '\0');
                w += "mid";
                break;
            case written_out_first:
                ASSERT_EQ(mapping_writeout_wait(&in->data), 0);
                ASSERT_EQ(truncate(walk(std::string("/") + c.name), 8192), 0);
                w.resize(8192, '\0');
                break;
            }
            EXPECT_EQ(differs_at(read(in), w), -1);
            want[c.name] = w;
        }
        remount();
        for (const auto& c : cases)
            EXPECT_EQ(differs_at(read(walk(std::string("/") + c.name)->inode), want[c.name]), -1) << c.name;
        done();
        std::string out;
        EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
        for (const auto& c : cases)
            EXPECT_EQ(differs_at(s.debugfs(std::string("cat /") + c.name), want[c.name]), -1) << c.name;
    }
}

// Crafted volumes: an mke2fs image patched by debugfs requests before the mount.
constexpr const char* layout_of_group_0 = "Group  0: block bitmap at 18, inode bitmap at 19, inode table at 20";
class e2_crafted : public e2_names {
protected:
    void patch(const std::string& requests) {
        write_host_file(s.dir + "/patch", requests);
        ASSERT_EQ(std::system(("debugfs -w -f " + s.dir + "/patch " + s.image + " >/dev/null 2>&1").c_str()), 0);
    }
    u64 number(const std::string& request, const std::string& after) {
        std::string out = s.debugfs(request);
        size_t at = out.find(after);
        EXPECT_NE(at, std::string::npos) << request << ": " << out;
        return at == std::string::npos ? 0 : std::stoull(out.substr(at + after.size()));
    }
    bool block_in_use(u64 b) { return s.debugfs("testb " + std::to_string(b)).find("marked in use") != std::string::npos; }
    // The file's first mapping at `block`: the blocks mapped, 0 for a hole, or the error.
    int map(direntry* e, u64 block, u64* phys = nullptr, int create = 0) {
        block_buffer r{};
        r.size = 1024;
        int n = e2_map_blocks(e->inode, block, 1, &r, create);
        if (phys)
            *phys = r.block_number;
        return n;
    }
};

// The root directory's size and block count say 1.6 GB: the mount refuses it at once instead
// of walking (and caching) every page the size promises.
TEST_F(e2_crafted, a_directory_larger_than_its_blocks_is_refused) {
    ASSERT_TRUE(s.make("-t ext2 -b 1024", 4096));
    patch("mkdir d\nsif <2> size 0x62626262\nsif <2> blocks 0x62626262\n");
    EXPECT_NE(mount(), 0);
    EXPECT_TRUE(logged("exceeds")) << e2_log_text;
    // Below the root: the directory whose size its one block cannot hold gives -5.
    patch("sif <2> size 1024\nsif <2> blocks 2\nsif /d size 0x100000\n");
    e2_log_text.clear();
    ASSERT_EQ(mount(), 0) << e2_log_text;
    long err = 0;
    EXPECT_EQ(child(m->root, "d", &err), nullptr);
    EXPECT_EQ(err, -eio);
    EXPECT_TRUE(logged("exceeds")) << e2_log_text;
}

// On 1024-byte blocks block 1 is the superblock and block 2 the descriptors: pointers to them,
// into the reserved descriptor blocks, the bitmaps or the inode table are refused wherever a
// file's map is used, and a truncation does not free them.
TEST_F(e2_crafted, block_pointers_into_metadata_are_refused) {
    ASSERT_TRUE(s.make("-t ext2 -b 1024", 4096));
    u64 table = number("imap <12>", "located at block ");
    std::string make;
    const u64 targets[] = {1, 2, 5, table - 2, table - 1, table, table + 10};
    for (u32 i = 0; i < 7; ++i) {
        std::string f = "/f" + std::to_string(i);
        make += "write /dev/null " + f.substr(1) + "\nsif " + f + " size 20480\nsif " + f + " blocks 4\n";
        make += "sif " + f + " block[" + (i % 2 ? "IND" : "0") + "] " + std::to_string(targets[i]) + "\n";
    }
    patch(make);
    ASSERT_EQ(mount(), 0) << e2_log_text;
    for (u32 i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        direntry* e = walk("/f" + std::to_string(i));
        ASSERT_NE(e, nullptr);
        u64 block = i % 2 ? 12 : 0;
        EXPECT_EQ(map(e, block), -eio);
        EXPECT_EQ(map(e, block, nullptr, 1), -eio);  // a write there is refused too
        EXPECT_EQ(truncate(e, 0), 0);
    }
    EXPECT_TRUE(logged("outside the data zone")) << e2_log_text;
    done();
    // Superblock and descriptors still describe the volume.
    EXPECT_EQ(s.superblock().blocks_count_lo, 4096u);
    EXPECT_NE(s.debugfs("stats").find(layout_of_group_0), std::string::npos);
    for (u64 b : targets)
        EXPECT_TRUE(block_in_use(b)) << b;
}

// A bitmap that shows the superblock, descriptors and the group's other metadata as free: new
// blocks never land there (the bits are set again), so the descriptors survive and the volume
// mounts again.
TEST_F(e2_crafted, the_allocator_never_hands_out_metadata_blocks) {
    ASSERT_TRUE(s.make("-t ext2 -b 1024", 4096));
    u64 table = number("imap <12>", "located at block ");
    patch("freeb 1 " + std::to_string(table + 8) + "\n");
    ASSERT_FALSE(block_in_use(2));
    ASSERT_EQ(mount(), 0) << e2_log_text;
    ASSERT_EQ(create(m->root, "new"), 0);
    direntry* e = walk("/new");
    write(e->inode, 0, std::string(30 * 1024, 'n'));  // 30 blocks and an indirect one
    for (u64 b = 0; b < 30; ++b) {
        u64 phys = 0;
        ASSERT_EQ(map(e, b, &phys), 1) << b;
        EXPECT_GE(phys, table + 256) << b;
    }
    EXPECT_TRUE(logged("system zone")) << e2_log_text;
    remount();
    EXPECT_EQ(read(walk("/new")->inode), std::string(30 * 1024, 'n'));
    done();
    for (u64 b = 1; b < table + 8; ++b)
        EXPECT_TRUE(block_in_use(b)) << b;
    EXPECT_NE(s.debugfs("stats").find(layout_of_group_0), std::string::npos);
}

// A descriptor whose bitmap or table lies in the group's head (superblock and descriptor
// copies) or on another of its own blocks refuses the mount.
TEST_F(e2_crafted, descriptors_placing_metadata_on_other_metadata_refuse_the_mount) {
    const char* patches[] = {"set_bg 0 block_bitmap 1", "set_bg 0 block_bitmap 2", "set_bg 0 inode_bitmap 18",
                             "set_bg 0 inode_table 19", "set_bg 0 block_bitmap 5"};
    for (const char* p : patches) {
        SCOPED_TRACE(p);
        done();
        ASSERT_TRUE(s.make("-t ext2 -b 1024", 4096));
        patch(std::string(p) + "\nset_bg 0 checksum calc\n");
        e2_log_text.clear();
        EXPECT_NE(mount(), 0);
        EXPECT_TRUE(logged("not in group")) << e2_log_text;
    }
}

// Inode allocation trusts the descriptors' free counts, and takes no reserved number even when
// the bitmap shows one free.
TEST_F(e2_crafted, inode_allocation_follows_the_descriptors_and_skips_reserved_numbers) {
    ASSERT_TRUE(s.make("-t ext2 -b 1024 -N 64", 16384));  // two groups of 32 inodes
    patch("set_bg 0 free_inodes_count 0\nfreei <5>\n");
    ASSERT_EQ(mount(), 0) << e2_log_text;
    ASSERT_EQ(create(m->root, "a"), 0);
    u32 ino = walk("/a")->inode->number;
    EXPECT_GT(ino, fs->inodes_per_group);  // group 1: group 0 has none by its count
    EXPECT_EQ(e2_group_desc_get(fs, 0, nullptr)->free_inodes_lo, 0u);
    done();
    EXPECT_NE(s.debugfs("testi <5>").find("not in use"), std::string::npos);
    // With only group 0 left and its bitmap past the reserved numbers full, nothing is taken.
    ASSERT_TRUE(s.make("-t ext2 -b 1024 -N 32", 8192));
    patch("freei <5>\nfreei <3>\n");
    ASSERT_EQ(mount(), 0) << e2_log_text;
    for (int i = 0; create(m->root, "f" + std::to_string(i)) == 0; ++i)
        ASSERT_LT(i, 32);
    done();
    EXPECT_NE(s.debugfs("testi <5>").find("not in use"), std::string::npos);
    EXPECT_NE(s.debugfs("testi <3>").find("not in use"), std::string::npos);
}

}  // namespace
}  // namespace kern
