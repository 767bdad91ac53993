#pragma once
// Host fixture for ext3 names: directory entries reached through the directory inode
// operations (lookup, create, mkdir, unlink, rmdir, rename), listings through the file
// operations, and the host tools' view of the image after the unmount.
#include <fcntl.h>
#include <unistd.h>

#include <set>

#include "extfs/ext3/e3_dir.h"
#include "extfs/ext3/tests/e3_fixture.h"
#include "vfs/block/block_buffer.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"

namespace kern {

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
        dir->inode->default_file_ops->release(dir->inode, &f);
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

}  // namespace kern
