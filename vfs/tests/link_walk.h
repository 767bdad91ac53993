#pragma once
// Paths through symbolic links, resolved the way the name-space calls resolve them: the running
// task is given a context whose root and current directory are a mounted instance's root, then
// each path is looked up, read as a link, given a status or made the current directory. Shared
// by the tests of the file systems that keep link texts (each stores them its own way).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/process/task_record.h"
#include "core/tests/identity_fixture.h"
#include "vfs/names/attr_calls.h"
#include "vfs/names/name_ops.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_context.h"
#include "vfs/objects/inode.h"

namespace kern {

// The status and read-link calls (declared here: their header's device-number helpers clash
// with the block layer's, which the file-system fixtures include).
int stat64_call(const char* user_name, void* user_buffer);
long readlink_call(const char* user_name, char* user_buffer, int size);

struct link_walk {
    task_record* task = nullptr;
    fs_context ctx{};
    fs_context* saved = nullptr;

    void enter(task_record* t, mount_public* m) {
        task = t;
        spinlock_init(&ctx.lock, "fs");
        ctx.umask = 022;
        ctx.users = 1;
        path_pair root = {m, m->root};
        fs_context_root_set(&ctx, &root);
        fs_context_pwd_set(&ctx, &root);
        saved = t->fs;
        t->fs = &ctx;
    }
    void leave() {
        if (!task)
            return;
        task->fs = saved;
        path_drop(&ctx.root);
        path_drop(&ctx.pwd);
        ctx.root = ctx.pwd = {};
        task = nullptr;
    }
    static const char* user_name(const std::string& s) {
        std::strcpy(reinterpret_cast<char*>(user_good), s.c_str());
        return reinterpret_cast<const char*>(user_good);
    }
    static u8* user_out() { return user_good + 4096; }

    // The inode number the path names as open and exec find it (links followed), or the error.
    static long resolve(const std::string& path, u32 flags = lookup_follow) {
        path_pair p{};
        int r = path_lookup_kernel(path.c_str(), flags, &p);
        if (r)
            return r;
        long n = long(p.entry->inode->number);
        path_drop(&p);
        return n;
    }
    // The text a read-link call hands back, or "error N".
    static std::string read_link(const std::string& path, int size = 4096) {
        long n = readlink_call(user_name(path), reinterpret_cast<char*>(user_out()), size);
        if (n < 0)
            return "error " + std::to_string(n);
        return std::string(reinterpret_cast<const char*>(user_out()), size_t(n));
    }
    // The inode number the status call reports (links followed), or the error.
    static long status_number(const std::string& path) {
        if (int r = stat64_call(user_name(path), user_out()))
            return r;
        u32 number;
        std::memcpy(&number, user_out() + 12, 4);
        return long(number);
    }
    // The link call, both names in user space.
    static long make_link(const std::string& text, const std::string& name) {
        char* t = reinterpret_cast<char*>(user_good) + 8192;
        std::strcpy(t, text.c_str());
        return symlink_call(t, user_name(name));
    }
    // Changes directory; then the inode number of the new current directory, or the error.
    long change_dir(const std::string& path) {
        if (long r = chdir_call(user_name(path)))
            return r;
        return long(ctx.pwd.entry->inode->number);
    }
};

}  // namespace kern
