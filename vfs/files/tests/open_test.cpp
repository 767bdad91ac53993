// Opening files: the flag matrix on one tree, each failure checked for what it must not leave
// behind (a descriptor, write access on the mount, a writer count, a reference); successful
// opens and their close; creation, truncation and the size limit.
#include <cstring>

#include "vfs/files/descriptor_table.h"
#include "vfs/objects/fs_event.h"
#include "vfs/files/open_file.h"
#include "vfs/tests/walk_fixture.h"

namespace kern {
namespace {

class open_test : public walk_test {
protected:
    descriptor_table* table = nullptr;
    direntry *a, *c, *ro, *app, *dev, *lnk;

    void SetUp() override {
        walk_test::SetUp();
        table = static_cast<descriptor_table*>(sized_alloc(sizeof(descriptor_table), alloc_kernel));
        fd_table_init(table);
        self->files = table;
        spinlock_init(&self->task_pointer_lock, "self.pointer");
        a = dir(top->root, "a", 0777);
        c = file(dir(a, "b"), "c", 0666);
        ro = file(top->root, "ro", 0400);
        app = file(top->root, "app", 0666);
        app->inode->flags |= inode_flag_append;
        dev = add_child(top->root, "dev0", inode_mode_char_device | 0666);
        dev->inode->device_number = 0x100001;
        made.push_back(dev);
        lnk = link(top->root, "lnk", "a/b/c");
        link(top->root, "dang", "nothing");
    }
    void TearDown() override {
        task_files_exit(self);
        rcu_callbacks_run();
        walk_test::TearDown();
    }

    const char* user(const char* path) {
        char* u = reinterpret_cast<char*>(user_good);
        strcpy(u, path);
        return u;
    }
    // What a failed open must leave as it was.
    struct trace {
        long held;
        u32 open_bits;
        s32 mount_writers;
        s32 inode_writers;
        bool operator==(const trace&) const = default;
    };
    trace now() {
        trace t{held(), table->current->open_bits[0], mount_writers(mount_of(top)), 0};
        for (direntry* e : made)
            if (e->inode)
                t.inode_writers += e->inode->writers;
        return t;
    }
};

TEST_F(open_test, failures_leave_nothing_behind) {
    struct row {
        const char* path;
        u32 flags;
        u32 uid;
        long want;
    } rows[] = {
        {"/a", open_create | 1, 0, -21},
        {"/a/new/", open_create | 1, 0, -21},
        {"/", open_create, 0, -21},
        {"/a/b/c/", 0, 0, -20},
        {"/a/b/c", open_create | open_exclusive | 2, 0, -17},
        {"/dang", open_create | open_exclusive | 1, 0, -17},
        {"/lnk", open_no_follow, 0, -40},
        {"/a", 1, 0, -21},
        {"/a/b/c", open_directory, 0, -20},
        {"/nothing/x", 0, 0, -2},
        {"/ro", 3, 1000, -13},  // access mode 3 needs read and write permission
        {"/ro", 1, 1000, -13},
        {"/app", 1, 0, -1},
        {"/app", 2 | open_append | open_truncate, 0, -1},
        {"/a/b/c", open_no_atime, 1000, -1},
    };
    for (const row& r : rows) {
        become(r.uid, r.uid, r.uid == 0);
        trace before = now();
        EXPECT_EQ(open_call(user(r.path), int(r.flags), 0644), r.want) << r.path << " " << std::hex << r.flags;
        EXPECT_TRUE(now() == before) << r.path;
    }
    // A device on a mount without devices, and a file system refusing the creation.
    become(0, 0, true);
    top->flags |= mnt_no_dev;
    trace before = now();
    EXPECT_EQ(open_call(user("/dev0"), 2, 0), -13);
    top->flags &= ~mnt_no_dev;
    walk_calls.create_error = -28;
    EXPECT_EQ(open_call(user("/a/full"), open_create | 1, 0644), -28);
    walk_calls.create_error = 0;
    EXPECT_TRUE(now() == before);
}

TEST_F(open_test, opens_and_closes) {
    trace before = now();
    long fd = open_call(user("/a/b/c"), 2, 0);
    ASSERT_EQ(fd, 0);
    EXPECT_EQ(c->inode->writers, 1);
    EXPECT_EQ(mount_writers(mount_of(top)), 1);
    open_file* f = file_from_descriptor(0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->mode, 0x1fu | 0u);  // read, write, seek, positional read and write
    file_put(f);
    EXPECT_EQ(open_call(user("/ro"), 0, 0), 1);
    EXPECT_EQ(open_call(user("/app"), 1 | open_append, 0), 2);
    // Mode 3 with read and write permission: no data access, writer accounting untouched.
    EXPECT_EQ(open_call(user("/dev0"), 3, 0), 3);
    EXPECT_EQ(open_call(user("/lnk"), open_path | open_no_follow, 0), 4);
    f = file_from_descriptor_raw(4);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->path.entry, lnk);
    EXPECT_EQ(f->mode, file_mode_path_only);
    file_put(f);
    for (int d = 4; d >= 0; --d)
        EXPECT_EQ(close_call(d), 0);
    EXPECT_EQ(close_call(0), -9);
    EXPECT_EQ(close_call(-1), -9);
    EXPECT_TRUE(now() == before);
}

TEST_F(open_test, directory_descriptors_start_the_walk) {
    trace before = now();
    long d = open_call(user("/a"), open_directory, 0);
    ASSERT_EQ(d, 0);
    long f = openat_call(int(d), user("b/c"), 0, 0);
    EXPECT_EQ(f, 1);
    EXPECT_EQ(openat_call(int(f), user("x"), 0, 0), -20);
    EXPECT_EQ(openat_call(99, user("x"), 0, 0), -9);
    EXPECT_EQ(openat_call(int(d), user(""), 0, 0), -2);
    EXPECT_EQ(openat_call(int(d), user("/a/b/c"), 0, 0), 2);  // absolute names ignore it
    for (int k = 2; k >= 0; --k)
        EXPECT_EQ(close_call(k), 0);
    EXPECT_TRUE(now() == before);
}

TEST_F(open_test, creation_truncation_and_the_size_limit) {
    // A new file is not checked against its own permission bits; the mask applies.
    become(1000, 1000, false);
    long fd = open_call(user("/a/new0"), open_create | 2, 0666);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(look("/a/new0"), "new0");
    path_pair p{};
    ASSERT_EQ(path_lookup_kernel("/a/new0", 0, &p), 0);
    EXPECT_EQ(p.entry->inode->mode, inode_mode_regular | 0644);
    EXPECT_EQ(p.entry->inode->owner, 1000u);
    made.push_back(p.entry);
    path_drop(&p);
    EXPECT_EQ(close_call(int(fd)), 0);
    become(0, 0, true);
    // Through a dangling link, the link's target is created.
    fd = open_call(user("/dang"), open_create | 1, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(look("/nothing"), "nothing");
    EXPECT_EQ(close_call(int(fd)), 0);
    // creat truncates an existing regular file and stamps it.
    inode_size_write(c->inode, 100);
    c->inode->modify_time = {1, 0};
    fd = creat_call(user("/a/b/c"), 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(inode_size_read(c->inode), 0);
    EXPECT_NE(c->inode->modify_time.seconds, 1);  // stamped with the (host) time now
    EXPECT_EQ(close_call(int(fd)), 0);
    // Files beyond 2 GiB need the large-file flag where the open routine checks it.
    inode_size_write(c->inode, s64(3) << 30);
    open_file* f = open_by_kernel_path("/a/b/c", 0, 0);
    ASSERT_FALSE(is_err(f));
    EXPECT_EQ(open_size_limit_check(c->inode, f), -75);
    f->status_flags |= open_large_file;
    EXPECT_EQ(open_size_limit_check(c->inode, f), 0);
    file_put(f);
    inode_size_write(c->inode, 0);
}

// The open event reaches the inode (a directory's with the directory bit), a created name its
// directory; failed opens send nothing.
std::vector<std::pair<void*, u32>> events;
void record(void* target, u32 mask, const char*, u32) { events.push_back({target, mask}); }

TEST_F(open_test, opens_and_creations_send_their_events) {
    events.clear();
    fs_event_recorder = record;
    long fd = open_call(user("/a/b/c"), 0, 0);
    ASSERT_EQ(fd, 0);
    long d = open_call(user("/a"), open_directory, 0);
    ASSERT_EQ(d, 1);
    EXPECT_EQ(open_call(user("/nothing"), 0, 0), -2);
    long n = open_call(user("/a/new1"), open_create | 1, 0644);
    ASSERT_EQ(n, 2);
    path_pair p{};
    ASSERT_EQ(path_lookup_kernel("/a/new1", 0, &p), 0);
    made.push_back(p.entry);
    inode_record* fresh = p.entry->inode;
    path_drop(&p);
    fs_event_recorder = nullptr;
    std::vector<std::pair<void*, u32>> want = {
        {c->inode, 0x20}, {a->inode, 0x40000020}, {a->inode, 0x100}, {fresh, 0x20}};
    EXPECT_EQ(events, want);
    for (int k = 2; k >= 0; --k)
        EXPECT_EQ(close_call(k), 0);
}

}  // namespace
}  // namespace kern
