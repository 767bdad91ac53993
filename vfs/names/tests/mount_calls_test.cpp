// The mount calls on a walk tree: a new mount, unmount flags and expiry, a bind and its
// unmount, refused propagation and move requests, option data at the end of user space, the
// privilege, and the type query.
#include <cstring>

#include "vfs/names/mount_calls.h"
#include "vfs/tests/walk_fixture.h"

namespace kern {
namespace {

class mount_calls_test : public walk_test {
protected:
    void SetUp() override {
        walk_test::SetUp();
        dir(dir(top->root, "a"), "b");
        dir(top->root, "bdir");
        direntry* mnt = dir(top->root, "mnt");
        mount_on(mnt);
        dir(sub->root, "x");
    }
    // User copies of strings, each in its own slot.
    const char* u(int slot, const char* s) {
        char* p = reinterpret_cast<char*>(user_good) + 512 * slot;
        strcpy(p, s);
        return p;
    }
};

TEST_F(mount_calls_test, mount_unmount_bind_and_refusals) {
    EXPECT_EQ(mount_call(u(0, "none"), u(1, "/a"), u(2, "scriptfs"), 0, nullptr), 0);
    EXPECT_EQ(look("/a"), "/@sub");
    EXPECT_EQ(umount_call(u(0, "/a"), 0x10), -22);
    EXPECT_EQ(umount_call(u(0, "/a"), 0x4), -11);  // the first expiry only marks it
    EXPECT_EQ(umount_call(u(0, "/a"), 0x4), 0);
    EXPECT_EQ(look("/a/b"), "b");
    EXPECT_EQ(umount_call(u(0, "/a"), 0), -22);  // not a mount's root
    // A bind shows the tree at a second place until it is unmounted.
    EXPECT_EQ(mount_call(u(0, "/a"), u(1, "/bdir"), nullptr, 0x1000, nullptr), 0);
    EXPECT_EQ(look("/bdir/b"), "b@sub");
    EXPECT_EQ(umount_call(u(0, "/bdir"), 0), 0);
    EXPECT_EQ(look("/bdir/b"), "error -2");
    EXPECT_EQ(mount_call(nullptr, u(1, "/mnt"), nullptr, 0x100000 | 0x40000, nullptr), -22);
    EXPECT_EQ(mount_call(u(0, "/mnt"), u(1, "/mnt/x"), nullptr, 0x2000, nullptr), -40);
    EXPECT_EQ(mount_call(u(0, "none"), u(1, "/a"), nullptr, 0, nullptr), -22);  // no type
    // Option data that starts past the end of user space is never read.
    EXPECT_EQ(mount_call(u(0, "none"), u(1, "/a"), u(2, "scriptfs"), 0, user_bad), -14);
    become(1000, 1000, false);
    EXPECT_EQ(mount_call(u(0, "none"), u(1, "/a"), u(2, "scriptfs"), 0, nullptr), -1);
    EXPECT_EQ(umount_call(u(0, "/mnt"), 0), -1);
}

TEST_F(mount_calls_test, type_query) {
    long index = fstype_query_call(1, uptr(u(0, "scriptfs")), 0);
    ASSERT_GE(index, 0);
    EXPECT_EQ(fstype_query_call(1, uptr(u(0, "nosuchfs")), 0), -22);
    long count = fstype_query_call(3, 0, 0);
    EXPECT_GT(count, index);
    char* out = reinterpret_cast<char*>(user_good) + 4096;
    EXPECT_EQ(fstype_query_call(2, uptr(index), uptr(out)), 0);
    EXPECT_STREQ(out, "scriptfs");
    EXPECT_EQ(fstype_query_call(2, uptr(count), uptr(out)), -22);
    EXPECT_EQ(fstype_query_call(2, uptr(index), uptr(user_bad)), -14);
    EXPECT_EQ(fstype_query_call(4, 0, 0), -22);
}

}  // namespace
}  // namespace kern
