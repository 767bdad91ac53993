// ext3 names through the directory inode operations on mke2fs -O dir_index volumes: trees
// debugfs and mke2fs -d made read back; names we make (files, nodes, links of both kinds,
// directories grown past one block, renames of every kind, removals) judged by e2fsck -fn and
// debugfs ls after the unmount; crafted entries naming the journal inode refused.
#include <fcntl.h>
#include <unistd.h>

#include <set>

#include "extfs/ext3/e3_dir.h"
#include "extfs/ext3/tests/e3_fixture.h"
#include "vfs/block/block_buffer.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"

namespace kern {
namespace {

class e3_names : public e3_test {
protected:
    std::vector<direntry*> held;
    void TearDown() override {
        drop_held();
        e3_test::TearDown();
    }
    void drop_held() {
        for (direntry* e : held)
            direntry_put(e);
        held.clear();
    }
    void done() {
        drop_held();
        finish3();
    }
    direntry* child(direntry* parent, const std::string& name, long* err = nullptr) {
        direntry* e = direntry_alloc_named(parent, name.c_str());
        EXPECT_NE(e, nullptr);
        direntry* r = parent->inode->ops->lookup(parent->inode, e, nullptr);
        if (is_err(r)) {
            if (err)
                *err = ptr_err(r);
            direntry_put(e);
            return nullptr;
        }
        if (r) {
            direntry_put(e);
            e = r;
        }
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
    int unlink(direntry* dir, const std::string& name) {
        direntry* e = child(dir, name);
        if (!e || !e->inode)
            return -enoent;
        int err = dir->inode->ops->unlink(dir->inode, e);
        if (!err)
            direntry_delete(e);  // as the name layer does: the entry lets go of the inode
        return err;
    }
    int rmdir(direntry* dir, const std::string& name) {
        direntry* e = child(dir, name);
        return e && e->inode ? dir->inode->ops->rmdir(dir->inode, e) : -enoent;
    }
    int rename(direntry* from, const std::string& a, direntry* to, const std::string& b) {
        direntry* x = child(from, a);
        direntry* y = child(to, b);
        if (!x || !x->inode || !y)
            return -enoent;
        int err = from->inode->ops->rename(from->inode, x, to->inode, y);
        if (!err)
            direntry_move(x, y);
        return err;
    }
    // Names the directory lists (through its file operations), "." and ".." left out.
    std::set<std::string> list(direntry* dir) {
        std::set<std::string> names;
        open_file f{};
        f.inode = dir->inode;
        auto fill = [](void* c, const char* name, int len, s64, u64, u32) {
            std::string n(name, size_t(len));
            if (n != "." && n != "..")
                static_cast<std::set<std::string>*>(c)->insert(n);
            return 0;
        };
        EXPECT_EQ(dir->inode->default_file_ops->readdir(&f, &names, fill), 0);
        return names;
    }
    // Whether an error or a critical report was logged (levels 0 to 3).
    static bool reported() {
        for (const char* l : {"<0>", "<1>", "<2>", "<3>"})
            if (e2_log_text.find(l) != std::string::npos)
                return true;
        return false;
    }
    std::set<std::string> debugfs_ls(const std::string& path) {
        std::string out = s.debugfs("ls -l " + path);
        std::set<std::string> names;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream w(line);
            std::vector<std::string> words;
            for (std::string x; w >> x;)
                words.push_back(x);
            if (words.size() >= 8 && words.back() != "." && words.back() != "..")
                names.insert(words.back());
        }
        return names;
    }
};

TEST_F(e3_names, trees_made_by_mke2fs_and_debugfs_are_looked_up_and_listed) {
    (void)std::system(("rm -rf " + s.tree + " && mkdir -p " + s.tree + "/d/e").c_str());
    write_host_file(s.tree + "/d/e/f", "deep");
    std::set<std::string> many;
    for (int i = 0; i < 300; ++i) {
        std::string n = "name-with-some-length-" + std::to_string(i);
        write_host_file(s.tree + "/d/" + n, "x");
        many.insert(n);
    }
    many.insert("e");
    ASSERT_TRUE(s.make("-t ext3 -O dir_index -b 1024", 8192, true));
    // debugfs names in the root beside mke2fs's.
    write_host_file(s.dir + "/cmds", "mkdir /dbg\nwrite /dev/null /dbg/file\nsymlink /dbg/ln /d/e/f\n");
    ASSERT_EQ(std::system(("debugfs -w -f " + s.dir + "/cmds " + s.image + " >/dev/null 2>&1").c_str()), 0);
    // The checker's optimising pass gives the large directory a hashed index.
    (void)std::system(("e2fsck -fyD " + s.image + " >/dev/null 2>&1").c_str());
    ASSERT_NE(s.debugfs("htree_dump /d").find("Root node"), std::string::npos) << "no index made";
    ASSERT_EQ(mount3(), 0) << e2_log_text;
    direntry* f = walk("/d/e/f");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read(f->inode), "deep");
    EXPECT_NE(walk("/dbg/file"), nullptr);
    direntry* ln = walk("/dbg/ln");
    ASSERT_NE(ln, nullptr);
    EXPECT_TRUE(mode_is_link(ln->inode->mode));
    direntry* d = walk("/d");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(list(d), many);
    // Every name through the index (found only in the leaf its hash picks).
    ASSERT_TRUE(e3_i(d->inode)->e2.flags & ext_iflag_index);
    for (const std::string& n : many) {
        name_record nr{0, u32(n.size()), n.c_str()};
        e3_dir_slot slot{};
        ASSERT_EQ(e3_dx_find_entry(d->inode, &nr, &slot), 1) << n;
        EXPECT_EQ(std::string(e3_dir_entry(slot)->name, e3_dir_entry(slot)->name_len), n);
        buffer_release(slot.buffer);
        direntry* c = child(d, n);
        ASSERT_TRUE(c && c->inode) << n;
    }
    name_record absent{0, 6, "absent"};
    e3_dir_slot none_slot{};
    EXPECT_EQ(e3_dx_find_entry(d->inode, &absent, &none_slot), 0);
    long err = 0;
    direntry* none = child(d, "absent", &err);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->inode, nullptr);
    EXPECT_EQ(child(d, std::string(256, 'a'), &err), nullptr);
    EXPECT_EQ(err, -enametoolong);
    EXPECT_FALSE(reported()) << e2_log_text;
    // A change to the indexed directory leaves a valid (linear) directory behind.
    ASSERT_EQ(create(d, "added-later"), 0);
    ASSERT_EQ(unlink(d, "name-with-some-length-5"), 0);
    sync_all();
    done();
    std::string out;
    EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
    EXPECT_NE(s.debugfs("ls /d").find("added-later"), std::string::npos);
}

struct volume_case {
    const char* mkfs;
    const char* options;
};

TEST_F(e3_names, names_we_make_read_clean_by_the_checker_and_debugfs) {
    const volume_case cases[] = {
        {"-t ext3 -O dir_index -b 1024", "data=ordered"},
        {"-t ext3 -O dir_index -b 4096 -I 256", "data=journal"},
        {"-t ext3 -O ^dir_index -b 1024", "data=writeback"},
    };
    for (const volume_case& vc : cases) {
        SCOPED_TRACE(std::string(vc.mkfs) + " " + vc.options);
        umount3();
        close_device();
        drop_held();
        ASSERT_TRUE(s.make(vc.mkfs, 16384));
        ASSERT_EQ(mount3(vc.options), 0) << e2_log_text;
        direntry* root = m->root;
        ASSERT_EQ(mkdir(root, "a"), 0);
        ASSERT_EQ(mkdir(root, "b"), 0);
        direntry* a = walk("/a");
        direntry* b = walk("/b");
        ASSERT_TRUE(a && b);
        // Grown well past one block (1 KB and 4 KB).
        std::set<std::string> want;
        for (int i = 0; i < 200; ++i) {
            std::string n = "file-number-" + std::to_string(i) + std::string(size_t(i % 40), 'z');
            ASSERT_EQ(create(a, n), 0) << n;
            want.insert(n);
        }
        EXPECT_GT(inode_size_read(a->inode), s64(root->inode->sb->block_size));
        EXPECT_EQ(create(a, "file-number-7zzzzzzz"), -eexist);
        for (int i = 0; i < 200; i += 3) {
            std::string n = "file-number-" + std::to_string(i) + std::string(size_t(i % 40), 'z');
            ASSERT_EQ(unlink(a, n), 0) << n;
            want.erase(n);
        }
        EXPECT_EQ(list(a), want);
        // Links of both kinds: 59 bytes stay in the inode, 60 take a block.
        ASSERT_EQ(root->inode->ops->symlink(root->inode, child(root, "fast"), std::string(59, 'f').c_str()), 0);
        ASSERT_EQ(root->inode->ops->symlink(root->inode, child(root, "slow"), std::string(60, 's').c_str()), 0);
        EXPECT_EQ(walk("/fast")->inode->ops, &e3_fast_symlink_inode_ops);
        EXPECT_EQ(walk("/slow")->inode->ops, &e3_symlink_inode_ops);
        ASSERT_EQ(root->inode->ops->mknod(root->inode, child(root, "fifo"), 010644, 0), 0);
        ASSERT_EQ(create(b, "target"), 0);
        ASSERT_EQ(root->inode->ops->link(walk("/b/target"), b->inode, child(b, "hard")), 0);
        EXPECT_EQ(walk("/b/target")->inode->link_count, 2u);
        // Renames: a file within one directory, over an existing file, a directory across
        // parents, a directory over an empty one.
        ASSERT_EQ(rename(b, "target", b, "moved"), 0);
        ASSERT_EQ(create(b, "victim"), 0);
        ASSERT_EQ(rename(b, "moved", b, "victim"), 0);
        ASSERT_EQ(mkdir(a, "sub"), 0);
        ASSERT_EQ(create(walk("/a/sub"), "inside"), 0);
        ASSERT_EQ(rename(a, "sub", b, "sub"), 0);
        ASSERT_EQ(mkdir(root, "empty"), 0);
        ASSERT_EQ(mkdir(root, "full"), 0);
        ASSERT_EQ(create(walk("/full"), "x"), 0);
        EXPECT_EQ(rename(b, "sub", root, "full"), -enotempty);
        ASSERT_EQ(rename(b, "sub", root, "empty"), 0);
        EXPECT_EQ(rmdir(root, "full"), -enotempty);
        ASSERT_EQ(unlink(walk("/full"), "x"), 0);
        ASSERT_EQ(rmdir(root, "full"), 0);
        EXPECT_FALSE(reported()) << e2_log_text;
        sync_all();
        done();
        std::string out;
        EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
        EXPECT_EQ(debugfs_ls("/"), (std::set<std::string>{"lost+found", "a", "b", "fast", "slow", "fifo", "empty"}));
        EXPECT_EQ(debugfs_ls("/b"), (std::set<std::string>{"hard", "victim"}));
        EXPECT_EQ(debugfs_ls("/empty"), (std::set<std::string>{"inside"}));
        EXPECT_EQ(debugfs_ls("/a"), want);
        EXPECT_NE(s.debugfs("stat /slow").find("BLOCKS"), std::string::npos);
        EXPECT_NE(s.debugfs("cat /slow").find(std::string(60, 's')), std::string::npos);
        EXPECT_NE(s.debugfs("stat /empty").find("Links: 2"), std::string::npos);
    }
}

TEST_F(e3_names, entries_naming_the_journal_inode_or_past_the_count_are_refused) {
    ASSERT_TRUE(s.make("-t ext3 -b 1024", 8192));
    write_host_file(s.dir + "/cmds", "write /dev/null j\nwrite /dev/null k\nln <8> jj\n");
    ASSERT_EQ(std::system(("debugfs -w -f " + s.dir + "/cmds " + s.image + " >/dev/null 2>&1").c_str()), 0);
    ASSERT_EQ(mount3(), 0) << e2_log_text;
    long err = 0;
    EXPECT_EQ(child(m->root, "jj", &err), nullptr);
    EXPECT_EQ(err, -eio);
    EXPECT_NE(e2_log_text.find("bad inode number"), std::string::npos) << e2_log_text;
    EXPECT_NE(walk("/k"), nullptr);
}

TEST_F(e3_names, damaged_directories_are_not_empty_open_files_become_orphans_and_link_limits_hold) {
    ASSERT_TRUE(s.make("-t ext3 -b 1024", 8192));
    write_host_file(s.dir + "/cmds", "mkdir bad\nmkdir other\n");
    ASSERT_EQ(std::system(("debugfs -w -f " + s.dir + "/cmds " + s.image + " >/dev/null 2>&1").c_str()), 0);
    // The block of "bad" zeroed: its entries cannot be read, so it may hold names.
    u64 blk = std::stoull(trim(s.debugfs("blocks /bad")));
    ASSERT_EQ(std::system(("dd if=/dev/zero of=" + s.image + " bs=1024 seek=" + std::to_string(blk) +
                           " count=1 conv=notrunc 2>/dev/null").c_str()),
              0);
    ASSERT_EQ(mount3(), 0) << e2_log_text;
    direntry* root = m->root;
    EXPECT_EQ(rmdir(root, "bad"), -enotempty);
    EXPECT_EQ(rename(root, "other", root, "bad"), -enotempty);
    EXPECT_NE(walk("/bad"), nullptr);
    EXPECT_NE(walk("/other"), nullptr);
    // An unlinked file still open heads the orphan chain until its last reference goes.
    ASSERT_EQ(create(root, "open"), 0);
    direntry* open = walk("/open");
    ASSERT_NE(open, nullptr);
    u32 ino = open->inode->number;
    inode_hold(open->inode);
    inode_record* kept = open->inode;
    ASSERT_EQ(unlink(root, "open"), 0);
    EXPECT_EQ(fs3->e2.disk->last_orphan, ino);
    EXPECT_EQ(kept->link_count, 0u);
    // At the link limit neither a directory nor a link is made.
    u32 links = root->inode->link_count;
    inode_link_set(root->inode, 32000);
    EXPECT_EQ(mkdir(root, "over"), -emlink);
    inode_link_set(root->inode, links);
    ASSERT_EQ(create(root, "f"), 0);
    direntry* f = walk("/f");
    inode_link_set(f->inode, 32000);
    EXPECT_EQ(root->inode->ops->link(f, root->inode, child(root, "g")), -emlink);
    inode_link_set(f->inode, 1);
    drop_held();
    inode_put(kept);
    sync_all();
    done();
    // Its last reference gone, it was deleted and left the chain.
    EXPECT_EQ(s.debugfs("stats").find("First orphan inode"), std::string::npos);
    EXPECT_NE(shell_output("debugfs -R 'testi <" + std::to_string(ino) + ">' " + s.image + " 2>&1").find("not in use"),
              std::string::npos);
}

// The checker's verdict on an image; deleted inodes (whose deletion time is 1 on the host,
// which has no wall clock) get a real time first.
int fsck_image(const std::string& image, std::string* out) {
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

TEST_F(e3_names, every_cut_of_a_create_and_rename_workload_recovers_to_a_clean_volume) {
    for (const char* mode : {"data=ordered", "data=journal"}) {
        SCOPED_TRACE(mode);
        umount3();
        close_device();
        drop_held();
        ASSERT_TRUE(s.make("-t ext3 -O dir_index -b 1024 -J size=1", 8192));
        std::string base = s.dir + "/base.img", work = s.dir + "/cut.img";
        ASSERT_EQ(std::system(("cp --sparse=always " + s.image + " " + base).c_str()), 0);
        open_device();
        disk->keep_data = true;
        ASSERT_EQ(mount3(mode), 0) << e2_log_text;
        direntry* root = m->root;
        ASSERT_EQ(mkdir(root, "a"), 0);
        ASSERT_EQ(mkdir(root, "b"), 0);
        direntry* a = walk("/a");
        direntry* b = walk("/b");
        std::set<std::string> synced;
        for (int i = 0; i < 60; ++i) {
            std::string n = "synced-entry-" + std::to_string(i);
            ASSERT_EQ(create(a, n), 0);
            synced.insert(n);
        }
        sync_all();
        size_t synced_at = disk->log.size();
        ASSERT_EQ(mkdir(a, "sub"), 0);
        ASSERT_EQ(create(walk("/a/sub"), "in-sub"), 0);
        for (int i = 0; i < 40; ++i)
            ASSERT_EQ(create(b, "later-" + std::to_string(i)), 0);
        ASSERT_EQ(rename(a, "sub", b, "sub"), 0);
        ASSERT_EQ(rename(b, "later-1", a, "moved-in"), 0);
        ASSERT_EQ(rename(b, "later-2", b, "later-3"), 0);
        ASSERT_EQ(unlink(b, "later-4"), 0);
        ASSERT_EQ(mkdir(root, "gone"), 0);
        ASSERT_EQ(rmdir(root, "gone"), 0);
        sync_all();
        drop_held();
        umount3();
        std::vector<file_block_log_entry> log = disk->log;
        close_device();
        std::vector<size_t> cuts;
        size_t step = log.size() > 120 ? log.size() / 120 : 1;
        for (size_t k = 0; k < log.size(); k += step)
            cuts.push_back(k);
        cuts.push_back(log.size());
        for (size_t k : cuts) {
            SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(log.size()) + " writes");
            ASSERT_EQ(std::system(("cp --sparse=always " + base + " " + work).c_str()), 0);
            int fd = ::open(work.c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            for (size_t i = 0; i < k; ++i) {
                if (log[i].kind != file_block_log_entry::write)
                    continue;
                ASSERT_EQ(pwrite(fd, log[i].data.data(), log[i].data.size(), off_t(log[i].sector * 512)),
                          ssize_t(log[i].data.size()));
            }
            ::close(fd);
            (void)shell_output("e2fsck -E journal_only -p " + work + " 2>&1");
            std::string out;
            int st = fsck_image(work, &out);
            EXPECT_EQ(st, 0) << out;
            if (k >= synced_at) {
                std::string ls = shell_output("debugfs -R 'ls /a' " + work + " 2>/dev/null");
                for (const std::string& n : synced)
                    EXPECT_NE(ls.find(n + " "), std::string::npos) << n;
            }
            if (st != 0)
                break;
        }
    }
}

TEST_F(e3_names, an_index_root_that_lies_falls_back_to_the_walk_over_every_block) {
    (void)std::system(("rm -rf " + s.tree + " && mkdir -p " + s.tree + "/d").c_str());
    for (int i = 0; i < 200; ++i)
        write_host_file(s.tree + "/d/entry-of-a-large-directory-" + std::to_string(i), "");
    ASSERT_TRUE(s.make("-t ext3 -O dir_index -b 1024", 8192, true));
    (void)std::system(("e2fsck -fyD " + s.image + " >/dev/null 2>&1").c_str());
    u64 root_block = std::stoull(trim(s.debugfs("bmap /d 0")));
    // The hash version byte of the root (behind "." and ".." and the reserved word) set to 7.
    ASSERT_EQ(std::system(("printf '\\007' | dd of=" + s.image + " bs=1 seek=" + std::to_string(root_block * 1024 + 28) +
                           " conv=notrunc 2>/dev/null").c_str()),
              0);
    ASSERT_EQ(mount3(), 0) << e2_log_text;
    direntry* d = walk("/d");
    ASSERT_NE(d, nullptr);
    for (int i : {0, 77, 199}) {
        direntry* c = child(d, "entry-of-a-large-directory-" + std::to_string(i));
        ASSERT_TRUE(c && c->inode) << i;
    }
    EXPECT_NE(e2_log_text.find("unusable index root"), std::string::npos) << e2_log_text;
}

}  // namespace
}  // namespace kern
