// Access notification on a mounted in-memory tree: listener creation rules, marking, the
// filter (directories, mount marks silenced by inode marks), merging with cloning, and the
// 24-byte records with their descriptors.
#include "core/identity/credentials.h"
#include "vfs/events/access_notify.h"
#include "vfs/events/tests/notify_fixture.h"

namespace kern {
namespace {

struct access_record {
    u32 length;
    u8 version;
    u16 header;
    u64 mask;
    s32 fd;
    s32 pid;
};

class access_test : public notify_test {
protected:
    int listener(u32 flags = 0x2, u32 open_flags = 0) { return int(access_notify_init_call(flags, open_flags)); }
    long mark(int l, u32 flags, u32 mask, const char* path) {
        return access_notify_mark_call(l, flags, mask, 0, descriptor_cwd, path ? user(path, 2) : nullptr);
    }
    std::vector<access_record> read_records(int l, u32 room = sizeof(buf), long* result = nullptr) {
        long n = read_call(u32(l), reinterpret_cast<char*>(buf), room);
        if (result) *result = n;
        std::vector<access_record> out;
        for (long at = 0; at + 24 <= n; at += 24) {
            access_record r;
            memcpy(&r.length, buf + at, 4);
            r.version = buf[at + 4];
            memcpy(&r.header, buf + at + 6, 2);
            memcpy(&r.mask, buf + at + 8, 8);
            memcpy(&r.fd, buf + at + 16, 4);
            memcpy(&r.pid, buf + at + 20, 4);
            out.push_back(r);
        }
        return out;
    }
    void open_close(const char* path, int flags = 0) {
        long fd = open_call(user(path), flags, 0);
        ASSERT_GE(fd, 0) << path;
        close_call(int(fd));
    }
    void SetUp() override {
        notify_test::SetUp();
        ASSERT_EQ(mkdir_call(user("/d"), 0755), 0);
        ASSERT_EQ(make_file("/d/f"), 0);
        ASSERT_EQ(make_file("/d/g"), 0);
    }
};

TEST_F(access_test, listeners_are_refused_bad_flags_and_bad_open_flags) {
    struct row {
        u32 flags, open_flags;
        long want;
    } rows[] = {
        {0x40, 0, -22}, {0xc, 0, -22}, {0x4 | 0x8 | 0x10, 0, -22},
        // Open flags that would act on the file at every read: refused.
        {0, 0x200, -22}, {0, 0x40, -22}, {0, 0x80, -22}, {0, 0x10000, -22},
        {0, 0x2 | 0x400 | 0x800 | 0x101000 | 0x8000 | 0x40000 | 0x80000, 0},
    };
    for (const row& r : rows) {
        long fd = access_notify_init_call(r.flags, r.open_flags);
        if (r.want) EXPECT_EQ(fd, r.want) << r.flags << " " << r.open_flags;
        else EXPECT_GE(fd, 0);
        if (fd >= 0) close_call(int(fd));
    }
    become(1000, 1000, false);
    EXPECT_EQ(access_notify_init_call(0, 0), -1);
}

TEST_F(access_test, records_carry_a_descriptor_and_the_process_and_reads_need_room) {
    int l = listener();
    ASSERT_GE(l, 0);
    ASSERT_EQ(mark(l, 0x1, 0x20 | 0x10, "/d/f"), 0);
    open_close("/d/f");
    long r = 0;
    EXPECT_TRUE(read_records(l, 23, &r).empty());
    EXPECT_EQ(r, -22);
    std::vector<access_record> got = read_records(l, 48);
    ASSERT_EQ(got.size(), 1u);  // the open and the close merged into one record
    EXPECT_EQ(got[0].length, 24u);
    EXPECT_EQ(got[0].version, 3);
    EXPECT_EQ(got[0].header, 24);
    EXPECT_EQ(got[0].mask, 0x30u);
    EXPECT_EQ(got[0].pid, task_number_ns(self, id_link_task, &initial_id_namespace));
    ASSERT_GE(got[0].fd, 0);
    open_file* f = table->current->files[got[0].fd];
    EXPECT_EQ(f->inode, at("/d/f"));
    EXPECT_TRUE(f->mode & file_mode_no_notify);
    EXPECT_EQ(close_call(got[0].fd), 0);  // raises no event of its own
    EXPECT_TRUE(read_records(l, 48, &r).empty());
    EXPECT_EQ(r, -11);
}

// A record on two listeners' queues is copied before the masks are combined, so the listener
// that did not ask for the second event keeps its own record.
TEST_F(access_test, a_shared_event_is_cloned_before_combining) {
    int a = listener();
    int b = listener();
    ASSERT_EQ(mark(a, 0x1, 0x20 | 0x1, "/d/f"), 0);
    ASSERT_EQ(mark(b, 0x1, 0x20, "/d/f"), 0);
    ASSERT_EQ(write_file("/d/f", "hello"), 5);
    long fd = open_call(user("/d/f"), 0, 0);
    ASSERT_EQ(read_call(u32(fd), reinterpret_cast<char*>(buf), 5), 5);
    std::vector<access_record> ra = read_records(a);
    std::vector<access_record> rb = read_records(b);
    ASSERT_EQ(ra.size(), 1u);
    ASSERT_EQ(rb.size(), 1u);
    EXPECT_EQ(ra[0].mask, 0x21u);
    EXPECT_EQ(rb[0].mask, 0x20u);
    close_call(int(fd));
}

TEST_F(access_test, mount_marks_yield_to_ignoring_inode_marks_and_directories_need_asking) {
    int l = listener();
    ASSERT_EQ(mark(l, 0x1 | 0x10, 0x20, "/"), 0);
    ASSERT_EQ(mark(l, 0x1 | 0x20 | 0x40, 0x20, "/d/f"), 0);
    open_close("/d/f");
    open_close("/d/g");
    open_close("/d", open_directory);
    std::vector<access_record> got = read_records(l);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(table->current->files[got[0].fd]->inode, at("/d/g"));
    close_call(got[0].fd);
    int dirs = listener();
    ASSERT_EQ(mark(dirs, 0x1 | 0x10, 0x40000000 | 0x20, "/"), 0);
    open_close("/d", open_directory);
    EXPECT_TRUE(read_records(l).empty());
    got = read_records(dirs);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].mask, 0x20u);
}

TEST_F(access_test, an_ignored_mask_for_a_file_open_for_writing_is_not_added) {
    int l = listener();
    ASSERT_EQ(mark(l, 0x1, 0x20, "/d/f"), 0);
    long w = open_call(user("/d/f"), 1, 0);
    ASSERT_EQ(mark(l, 0x1 | 0x20, 0x20, "/d/f"), 0);
    close_call(int(w));
    read_records(l);
    open_close("/d/f");
    EXPECT_EQ(read_records(l).size(), 1u);
}

// A listener with unlimited marks can add them: no mark count is below "-1".
TEST_F(access_test, unlimited_marks_are_unlimited) {
    int l = listener(0x2 | 0x20);
    ASSERT_GE(l, 0);
    EXPECT_EQ(mark(l, 0x1, 0x20, "/d/f"), 0);
    EXPECT_EQ(mark(l, 0x1, 0x20, "/d/g"), 0);
}

// A mark found and then destroyed (its inode's end) before its lock is taken: an add makes a
// mark of its own and a removal answers as if none was there; neither touches the dead one.
void end_found_inode_mark(notify_mark* m) {
    notify_mark_found_hook = nullptr;
    fs_event_inode_teardown(m->inode);
}

TEST_F(access_test, a_mark_destroyed_between_its_lookup_and_its_lock_is_not_used) {
    int l = listener();
    inode_record* f = at("/d/f");
    s32 uses = f->use_count;
    ASSERT_EQ(mark(l, 0x1, 0x20, "/d/f"), 0);
    EXPECT_EQ(f->use_count, uses + 1);
    notify_mark_found_hook = end_found_inode_mark;
    ASSERT_EQ(mark(l, 0x1, 0x8, "/d/f"), 0);
    EXPECT_EQ(notify_mark_found_hook, nullptr);
    EXPECT_EQ(f->notify_mask, 0x8u);  // the new mark's own mask
    EXPECT_EQ(f->use_count, uses + 1);
    notify_mark_found_hook = end_found_inode_mark;
    EXPECT_EQ(mark(l, 0x2, 0x8, "/d/f"), -2);
    EXPECT_EQ(notify_mark_found_hook, nullptr);
    EXPECT_EQ(f->notify_mask, 0u);
    EXPECT_EQ(f->use_count, uses);
}

TEST_F(access_test, bad_mark_requests_are_refused) {
    int l = listener();
    EXPECT_EQ(access_notify_mark_call(l, 0x1, 0x20, 1, descriptor_cwd, user("/d/f")), -22);
    EXPECT_EQ(mark(l, 0x100 | 0x1, 0x20, "/d/f"), -22);
    EXPECT_EQ(mark(l, 0x1 | 0x2, 0x20, "/d/f"), -22);
    EXPECT_EQ(mark(l, 0x1, 0, "/d/f"), -22);
    EXPECT_EQ(mark(l, 0x1, 0x4, "/d/f"), -22);     // attribute events are not offered
    EXPECT_EQ(mark(l, 0x1, 0x10000, "/d/f"), -22); // nor permission events
    EXPECT_EQ(mark(l, 0x2, 0x20, "/d/f"), -2);
    EXPECT_EQ(mark(l, 0x1 | 0x8, 0x20, "/d/f"), -20);
    EXPECT_EQ(mark(l, 0x1, 0x20, "/nothing"), -2);
    EXPECT_EQ(mark(77, 0x1, 0x20, "/d/f"), -9);
    long file = open_call(user("/d/f"), 0, 0);
    EXPECT_EQ(mark(int(file), 0x1, 0x20, "/d/f"), -22);
    EXPECT_EQ(access_notify_mark_call(l, 0x1, 0x20, 0, 77, nullptr), -9);
    EXPECT_EQ(mark(l, 0x80, 0, nullptr), 0);
    open_file* f = table->current->files[l];
    EXPECT_EQ(f->ops->write(f, "x", 1, nullptr), -22);
}

}  // namespace
}  // namespace kern
