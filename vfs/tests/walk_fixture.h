#pragma once
// Host fixture for path walks: a tree on the scriptable file system with searchable
// directories, files and symbolic links whose text the follow routine hands over, a second
// instance mounted at /mnt, and the running task's root and current directory at the top.
// Every lookup's references must come back: the fixture sums the counts of every entry and
// mount it made.
#include <string>
#include <vector>

#include "vfs/files/file_open.h"
#include "vfs/objects/fs_context.h"
#include "vfs/names/path_walk.h"
#include "vfs/tests/vfs_fixture.h"

namespace kern {

struct walk_script {
    int lookups = 0;
    int creates = 0;
    int create_error = 0;
};
inline walk_script walk_calls;

inline direntry* walk_dir_lookup(inode_record*, direntry* e, void*) {
    walk_calls.lookups++;
    direntry_instantiate(e, nullptr);
    direntry_rehash(e);
    return nullptr;
}
inline int walk_dir_create(inode_record* dir, direntry* e, u16 mode, void*) {
    walk_calls.creates++;
    if (walk_calls.create_error)
        return walk_calls.create_error;
    inode_record* i = inode_new(dir->sb);
    i->number = inode_number_next();
    inode_owner_init(i, dir, mode);
    i->link_count = 1;
    direntry_instantiate(e, i);
    direntry_hold(e);  // the in-memory tree keeps it
    return 0;
}
inline void* walk_link_follow(direntry* e, void* state) {
    auto* s = static_cast<lookup_state*>(state);
    s->saved_names[s->depth] = static_cast<char*>(e->inode->private_data);
    return nullptr;
}
inline const inode_ops walk_dir_ops = {.lookup = walk_dir_lookup, .create = walk_dir_create};
inline const inode_ops walk_link_ops = {.follow_link = walk_link_follow};

class walk_test : public vfs_test {
protected:
    mount_public* top = nullptr;
    mount_public* sub = nullptr;
    mount_ns_record* ns = nullptr;
    fs_context ctx{};
    std::vector<direntry*> made;
    std::vector<std::string> texts;

    void SetUp() override {
        vfs_test::SetUp();
        walk_calls = {};
        top = mount_fresh();
        mount_hold(top);
        ns = mount_ns_create(top);
        top->root->inode->ops = &walk_dir_ops;
        made.push_back(top->root);
        spinlock_init(&ctx.lock, "fs");
        ctx.umask = 022;
        path_pair root = {top, top->root};
        fs_context_root_set(&ctx, &root);
        fs_context_pwd_set(&ctx, &root);
        self->fs = &ctx;
        texts.reserve(256);
    }
    void TearDown() override {
        self->fs = nullptr;
        path_drop(&ctx.root);
        path_drop(&ctx.pwd);
        if (sub)
            direntry_subtree_release(sub->root);
        direntry_subtree_release(top->root);
        mount_ns_put(ns);
        mount_release(top);   // the hold taken in SetUp: the instance shuts down and unhashes its names
        vfs_test::TearDown();
    }

    direntry* dir(direntry* parent, const char* name, u16 perm = 0755) {
        direntry* e = add_child(parent, name, inode_mode_directory | perm);
        e->inode->ops = &walk_dir_ops;
        made.push_back(e);
        return e;
    }
    direntry* file(direntry* parent, const char* name, u16 perm = 0644) {
        direntry* e = add_child(parent, name, inode_mode_regular | perm);
        made.push_back(e);
        return e;
    }
    direntry* link(direntry* parent, const char* name, const std::string& text) {
        direntry* e = add_child(parent, name, inode_mode_link | 0777);
        e->inode->ops = &walk_link_ops;
        texts.push_back(text);
        e->inode->private_data = texts.back().data();
        made.push_back(e);
        return e;
    }
    // A second instance mounted on the directory at.
    void mount_on(direntry* at) {
        sub = mount_fresh();
        sub->root->inode->ops = &walk_dir_ops;
        made.push_back(sub->root);
        path_pair p = {top, at};
        ASSERT_EQ(mount_attach_recursive(mount_of(sub), &p, nullptr), 0);
    }

    // References held on everything the fixture made, less the one each child entry holds on
    // its parent (lookups may cache new negative children).
    long held() {
        long n = mount_count(mount_of(top)) + (sub ? mount_count(mount_of(sub)) : 0);
        for (direntry* e : made) {
            n += e->count;
            list_for_each_entry(c, &e->children, direntry, child_link) n--;
        }
        return n;
    }

    // The name of the entry a lookup finds ("/" for a root), or "error N"; the path is
    // dropped again and nothing may stay held.
    std::string look(const char* path, u32 flags = lookup_follow) {
        long before = held();
        path_pair p{};
        int r = path_lookup_kernel(path, flags, &p);
        std::string out;
        if (r) {
            out = "error " + std::to_string(r);
        } else {
            out = p.entry->name.name;
            if (p.mount != top)
                out += "@sub";
            path_drop(&p);
        }
        EXPECT_EQ(held(), before) << path;
        return out;
    }
};

}  // namespace kern
