// Propagation through the mount calls: peers of a shared mount see mounts and unmounts made
// under each other, a slave receives but sends nothing back, a bind of a subdirectory gets no
// copy of a mount outside it, and an unmount whose propagated copy is in use is refused.
#include <cstring>

#include "vfs/names/mount_calls.h"
#include "vfs/tests/walk_fixture.h"

namespace kern {
namespace {

class mount_propagation_test : public walk_test {
protected:
    void SetUp() override {
        walk_test::SetUp();
        dir(dir(top->root, "a"), "b");
        dir(top->root, "peer");
        dir(top->root, "sub_y");
        direntry* mnt = dir(top->root, "mnt");
        mount_on(mnt);
        dir(sub->root, "x");
        dir(sub->root, "y");
    }
    const char* u(int slot, const char* s) {
        char* p = reinterpret_cast<char*>(user_good) + 512 * slot;
        strcpy(p, s);
        return p;
    }
    int mounts() {
        int n = 0;
        list_for_each_entry(m, &ns->mounts, mount_record, ns_link) n++;
        return n;
    }
};

TEST_F(mount_propagation_test, peers_slaves_subdirectory_binds_and_busy_copies) {
    ASSERT_EQ(mount_call(nullptr, u(1, "/mnt"), nullptr, 0x100000, nullptr), 0);  // shared
    ASSERT_EQ(mount_call(u(0, "/mnt"), u(1, "/peer"), nullptr, 0x1000, nullptr), 0);
    ASSERT_EQ(mount_call(u(0, "/mnt/y"), u(1, "/sub_y"), nullptr, 0x1000, nullptr), 0);
    EXPECT_TRUE(mount_of(sub)->pub.flags & mnt_shared);
    int before = mounts();
    // A mount under one peer shows under the other; the bind of y gets no copy of x's mount.
    ASSERT_EQ(mount_call(u(0, "/a"), u(1, "/mnt/x"), nullptr, 0x1000, nullptr), 0);
    EXPECT_EQ(look("/mnt/x/b"), "b@sub");
    EXPECT_EQ(look("/peer/x/b"), "b@sub");
    EXPECT_EQ(mounts(), before + 2);
    // While the copy is in use the unmount is refused; then it goes from both places.
    path_pair held{};
    ASSERT_EQ(path_lookup_kernel("/peer/x", lookup_follow, &held), 0);
    EXPECT_EQ(umount_call(u(0, "/mnt/x"), 0), -ebusy);
    path_drop(&held);
    EXPECT_EQ(umount_call(u(0, "/mnt/x"), 0), 0);
    EXPECT_EQ(look("/peer/x/b"), "error -2");
    EXPECT_EQ(mounts(), before);
    // A slave receives from its master but sends nothing back.
    ASSERT_EQ(mount_call(nullptr, u(1, "/peer"), nullptr, 0x80000, nullptr), 0);
    ASSERT_EQ(mount_call(u(0, "/a"), u(1, "/peer/x"), nullptr, 0x1000, nullptr), 0);
    EXPECT_EQ(look("/peer/x/b"), "b@sub");
    EXPECT_EQ(look("/mnt/x/b"), "error -2");
    EXPECT_EQ(umount_call(u(0, "/peer/x"), 0), 0);
    ASSERT_EQ(mount_call(u(0, "/a"), u(1, "/mnt/x"), nullptr, 0x1000, nullptr), 0);
    EXPECT_EQ(look("/peer/x/b"), "b@sub");
    EXPECT_EQ(umount_call(u(0, "/mnt/x"), 0), 0);
    EXPECT_EQ(look("/peer/x/b"), "error -2");
    // Private again: nothing is received any more.
    ASSERT_EQ(mount_call(nullptr, u(1, "/peer"), nullptr, 0x40000, nullptr), 0);
    ASSERT_EQ(mount_call(u(0, "/a"), u(1, "/mnt/x"), nullptr, 0x1000, nullptr), 0);
    EXPECT_EQ(look("/peer/x/b"), "error -2");
    EXPECT_EQ(umount_call(u(0, "/mnt/x"), 0), 0);
    EXPECT_EQ(umount_call(u(0, "/peer"), 0), 0);
    EXPECT_EQ(umount_call(u(0, "/sub_y"), 0), 0);
}

}  // namespace
}  // namespace kern
