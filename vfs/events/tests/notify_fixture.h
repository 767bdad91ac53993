/*
 * Gives each test a private kernel environment in which system-call functions run directly against
 * an in-memory tree, so a test can change files and then compare the watch records that come out.
 * SetUp mounts the tree, makes it both root and working directory of the current task, and gives
 * that task a descriptor table. The helpers build on this: they open an instance, add watches,
 * make and write files through ordinary calls, and decode what a read returns. TearDown undoes it
 * in an order that matters, closing descriptors before the paths and mount they may depend on are
 * let go.
 */
#pragma once
// Host fixture for file-event notification: a mounted in-memory instance as the task's root,
// a descriptor table, the anonymous-inode file system, and helpers that read watch records.
// The mark reaper runs only when a test calls it.
#include <cstring>
#include <string>
#include <vector>

#include "memory/tests/ramstore_fixture.h"
#include "vfs/events/anon_inode.h"
#include "vfs/events/event_wait.h"
#include "vfs/events/notify.h"
#include "vfs/events/watch_notify.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/file_open.h"
#include "vfs/files/read_write.h"
#include "vfs/names/name_ops.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/fs_context.h"

namespace kern {

struct watch_record {
    s32 wd;
    u32 mask;
    u32 cookie;
    std::string name;
    u32 length;
    // Length is left out, so an expected record may give 0 there: {1, 0x2, 0, "f", 0} equals a
    // record whose name was padded to 16. A test of padding has to compare length itself.
    bool operator==(const watch_record& o) const {
        return wd == o.wd && mask == o.mask && cookie == o.cookie && name == o.name;
    }
};

inline void notify_no_sleep(wait_head_record*) {}

class notify_test : public ramstore_fixture {
protected:
    mount_public* top = nullptr;
    mount_ns_record* ns = nullptr;
    fs_context ctx{};
    descriptor_table* table = nullptr;
    alignas(16) u8 buf[8192];

    void SetUp() override {
        ramstore_fixture::SetUp();
        anon_inode_fs_init();
        notify_core_reset();
        ASSERT_EQ(notify_core_init(), 0);
        top = mount("inodes=100");
        ASSERT_FALSE(is_err(top));
        mount_hold(top);
        ns = mount_ns_create(top);
        spinlock_init(&ctx.lock, "fs");
        ctx.umask = 022;
        path_pair root = {top, top->root};
        fs_context_root_set(&ctx, &root);
        fs_context_pwd_set(&ctx, &root);
        self->fs = &ctx;
        table = static_cast<descriptor_table*>(sized_alloc(sizeof(descriptor_table), alloc_kernel));
        fd_table_init(table);
        self->files = table;
        spinlock_init(&self->task_pointer_lock, "self.pointer");
        event_sleep_hook = notify_no_sleep;
    }
    void TearDown() override {
        task_files_exit(self);
        // Closing the descriptors ended their watches, and the marks left behind need the reaper;
        // one run may not finish, so it repeats until it reports no more work.
        while (fs_event_mark_reaper_run()) {}
        fs_event_reaper_wake_hook = nullptr;
        event_sleep_hook = nullptr;
        rcu_callbacks_run();
        self->fs = nullptr;
        path_drop(&ctx.root);
        path_drop(&ctx.pwd);
        mount_ns_put(ns);
        ramstore_fixture::TearDown();
        anon_inode_fs_release();
        rcu_callbacks_run();
    }

    // Slots are 4096 bytes apart, and a later call with the same slot overwrites the earlier path.
    // A call taking two paths, such as rename, therefore needs two slots.
    static const char* user(const char* path, int slot = 0) {
        char* u = reinterpret_cast<char*>(user_good) + slot * 4096;
        strcpy(u, path);
        return u;
    }
    // The path's references are dropped before returning, so the inode is borrowed: it stays
    // usable while the tree or a watch keeps it. A failed lookup gives null.
    static inode_record* at(const char* path) {
        path_pair p{};
        if (path_lookup_kernel(path, 0, &p)) return nullptr;
        inode_record* i = p.entry->inode;
        path_drop(&p);
        return i;
    }
    // Nonblocking by default, so a read of an empty queue answers -11 instead of waiting.
    int instance(u32 flags = anon_flag_nonblock) { return int(watch_notify_init_flags_call(flags)); }
    notify_group* group(int fd) { return static_cast<notify_group*>(table->current->files[fd]->private_data); }
    long watch(int fd, const char* path, u32 mask) { return watch_add_call(fd, user(path, 2), mask); }
    long make_file(const char* path) { return mknod_call(user(path), inode_mode_regular | 0644, 0); }
    // One call raises several events on a watched file: open (0x20), modify (0x2) and close after
    // writing (0x8).
    long write_file(const char* path, const char* text) {
        long fd = open_call(user(path), 1, 0);
        if (fd < 0) return fd;
        long n = write_call(u32(fd), text, u32(strlen(text)));
        close_call(int(fd));
        return n;
    }
    // The records one read returns (or its error in *result).
    std::vector<watch_record> records(int fd, u32 room = sizeof(buf), long* result = nullptr) {
        long n = read_call(u32(fd), reinterpret_cast<char*>(buf), room);
        if (result) *result = n;
        std::vector<watch_record> out;
        // Each record is a 16-byte head followed by length bytes of zero-padded name, so "f"
        // padded to 16 moves the position by 32. A negative n, meaning an error, fails the first
        // test and gives an empty vector.
        for (long at = 0; at + 16 <= n;) {
            watch_record r;
            u32 head[4];
            memcpy(head, buf + at, 16);
            r.wd = s32(head[0]);
            r.mask = head[1];
            r.cookie = head[2];
            r.length = head[3];
            r.name = std::string(reinterpret_cast<char*>(buf + at + 16), strnlen(reinterpret_cast<char*>(buf + at + 16), r.length));
            out.push_back(r);
            at += 16 + r.length;
        }
        return out;
    }
};

}  // namespace kern
