#pragma once
// Test helpers for names of the ext family: directory entries reached through the directory
// inode operations (lookup, create, mkdir, unlink, rmdir, rename) and listings through the
// file operations. Entries looked up are held until drop_held().
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "extfs/shared/tests/ext_child_lookup.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"

namespace kern {

// A listed name and the position the listing gave it.
struct listed {
    std::string name;
    s64 position;
};

class ext_name_ops {
protected:
    std::vector<direntry*> held;
    void drop_held() {
        for (direntry* e : held)
            direntry_put(e);
        held.clear();
    }
    direntry* child(direntry* parent, const std::string& name, long* err = nullptr) {
        direntry* e = direntry_alloc_named(parent, name.c_str());
        EXPECT_NE(e, nullptr);
        e = ext_child_lookup(parent, e, err);
        if (e)
            held.push_back(e);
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
    // Lists the directory in calls of at most `chunk` names each, from `start`.
    std::vector<listed> list_chunked(direntry* dir, int chunk, s64 start = 0, u32 mode = 0) {
        struct state {
            std::vector<listed>* out;
            int left;
        };
        std::vector<listed> out;
        open_file f{};
        f.inode = dir->inode;
        f.position = start;
        f.mode = mode;
        auto fill = [](void* c, const char* name, int len, s64 pos, u64, u32) {
            auto* st = static_cast<state*>(c);
            if (!st->left)
                return 1;
            --st->left;
            st->out->push_back({std::string(name, size_t(len)), pos});
            return 0;
        };
        for (int calls = 0; calls < 100000; ++calls) {
            state st{&out, chunk};
            size_t before = out.size();
            EXPECT_EQ(dir->inode->default_file_ops->readdir(&f, &st, fill), 0);
            if (out.size() == before)
                break;
        }
        dir->inode->default_file_ops->release(dir->inode, &f);
        return out;
    }
};

}  // namespace kern
