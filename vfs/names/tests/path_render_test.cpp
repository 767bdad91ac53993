// Rendering paths back into text across mounts, the markers, and the current-directory call.
#include <cstring>

#include "vfs/objects/fs_context.h"
#include "vfs/names/path_render.h"
#include "vfs/tests/vfs_fixture.h"

namespace kern {
namespace {

// Renders entries of two mounted trees, one attached at /mnt of the other, and compares the text
// with what a task rooted at the top should see. SetUp builds both trees and a file-system context
// with its root in the top mount and its current directory in the lower one, then installs it in
// the running task, where the rendering calls find it. Tests that unhash an entry hash it again,
// since TearDown releases the same trees. One test detaches and releases the lower mount itself
// and clears sub to tell TearDown so.
class path_render_test : public vfs_test {
protected:
    mount_public* top = nullptr;
    mount_public* sub = nullptr;
    mount_ns_record* ns = nullptr;
    direntry* mnt = nullptr;
    direntry* dir = nullptr;
    direntry* file = nullptr;
    fs_context ctx{};

    void SetUp() override {
        vfs_test::SetUp();
        top = mount_fresh();
        mount_hold(top);
        ns = mount_ns_create(top);
        // The mount point must exist before sub is attached to it. dir and file belong to sub's
        // own tree, so their path is /dir/file within it and /mnt/dir/file from the top.
        mnt = add_child(top->root, "mnt", inode_mode_directory | 0755);
        sub = mount_fresh();
        path_pair at = {top, mnt};
        mount_attach_recursive(mount_of(sub), &at, nullptr);
        dir = add_child(sub->root, "dir", inode_mode_directory | 0755);
        file = add_child(dir, "file");
        spinlock_init(&ctx.lock, "fs");
        ctx.umask = 022;
        path_pair root = {top, top->root};
        fs_context_root_set(&ctx, &root);
        path_pair pwd = {sub, dir};
        fs_context_pwd_set(&ctx, &pwd);
        self->fs = &ctx;
    }
    void TearDown() override {
        // The task lets go of the context before its two paths are dropped.
        self->fs = nullptr;
        path_drop(&ctx.root);
        path_drop(&ctx.pwd);
        // Null when the test has already released this mount and its tree.
        if (sub)
            direntry_subtree_release(sub->root);
        direntry_subtree_release(top->root);
        mount_ns_put(ns);
        vfs_test::TearDown();
    }
    // length may be smaller than the buffer to test the limit, but must not exceed 256. The text
    // is copied into a string because the result may point into buf, which ends with this call.
    std::string render(const path_pair& p, int length) {
        char buf[256];
        char* r = path_render(&p, buf, length);
        if (is_err(r))
            return "error " + std::to_string(long(r));
        return std::string(r);
    }
};

TEST_F(path_render_test, paths_cross_mounts_and_a_root_alone_is_a_slash) {
    path_pair p = {sub, file};
    EXPECT_EQ(render(p, 256), "/mnt/dir/file");
    path_pair r = {top, top->root};
    EXPECT_EQ(render(r, 256), "/");
    // The path has 13 characters and needs a 14th byte for its terminator, so 14 fits and 13 is
    // too short.
    EXPECT_EQ(render(p, 14), "/mnt/dir/file");
    EXPECT_EQ(render(p, 13), "error -36");
    char buf[64];
    // The raw form knows nothing of mounts: it stops at the root of the entry's own tree, so /mnt
    // does not appear.
    EXPECT_STREQ(direntry_path_raw(sub->root, buf, 64), "/");
    EXPECT_STREQ(direntry_path_raw(file, buf, 64), "/dir/file");
    EXPECT_EQ(current_umask_get(), 022u);
}

TEST_F(path_render_test, unlinked_entries_carry_the_deleted_markers) {
    direntry_unhash(file);
    path_pair p = {sub, file};
    std::string s = render(p, 256);
    // The marker adds 10 characters here, 13 + 10 = 23. The form without mounts below adds 9, and
    // its marker starts with a slash.
    EXPECT_EQ(s.size(), strlen("/mnt/dir/file") + 10);
    EXPECT_EQ(s.rfind("/mnt/dir/file", 0), 0u);
    char buf[64];
    char* raw = direntry_path_render(file, buf, 64);
    ASSERT_FALSE(is_err(raw));
    EXPECT_EQ(std::string(raw).rfind("/dir/file/", 0), 0u);
    EXPECT_EQ(std::string(raw).size(), strlen("/dir/file") + 9);
    direntry_rehash(file);
}

TEST_F(path_render_test, getcwd_sizes_removal_and_unreachable_paths) {
    long want = long(strlen("/mnt/dir") + 1);
    char* ub = reinterpret_cast<char*>(user_good);
    // The result counts the terminator: "/mnt/dir" has 8 characters, so 9 bytes are enough and 8
    // give -erange.
    EXPECT_EQ(getcwd_call(ub, u32(want)), want);
    EXPECT_STREQ(ub, "/mnt/dir");
    EXPECT_EQ(getcwd_call(ub, u32(want - 1)), -erange);
    EXPECT_EQ(getcwd_call(reinterpret_cast<char*>(user_bad), 100), -efault);
    // The current directory has no name any more, so there is no path to report.
    direntry_unhash(dir);
    EXPECT_EQ(getcwd_call(ub, 100), -enoent);
    direntry_rehash(dir);
    // A detached mount: no name space. The task-relative form stops at its root, getcwd and
    // the unreachable form mark it, the absolute form refuses it.
    list_node gone = KERN_LIST_HEAD_INIT(gone);
    // The tree is taken apart under the write lock and collected on the list. The list is released
    // after unlocking.
    mount_write_lock();
    mount_unmount_tree(mount_of(sub), false, &gone);
    mount_write_unlock();
    mount_hold(sub);  // outlives the tree's reference, which the list release drops
    mount_release_list(&gone);
    path_pair p = {sub, file};
    char buf[128];
    EXPECT_STREQ(path_render(&p, buf, 128), "/dir/file");
    EXPECT_STREQ(path_render_with_unreachable(&p, buf, 128), "(unreachable)/dir/file");
    // Error pointers are compared by value, so this checks the exact code.
    EXPECT_EQ(path_render_absolute(&p, buf, 128), err_ptr<char>(-einval));
    EXPECT_GT(getcwd_call(ub, 100), 0);
    EXPECT_STREQ(ub, "(unreachable)/dir");
    path_pair pwd = {top, top->root};
    // The current directory still refers to dir in sub, so it moves to the top before that tree
    // and its mount are released.
    fs_context_pwd_set(&ctx, &pwd);
    direntry_subtree_release(sub->root);
    mount_release(sub);
    sub = nullptr;
}

TEST_F(path_render_test, generated_names_fit_64_bytes) {
    char buf[128];
    std::string name(64, 'x');
    // 63 characters and the terminator make exactly 64 bytes. One more character is refused
    // although buf has 128, so the limit does not come from the buffer.
    EXPECT_STREQ(direntry_dynamic_name(file, buf, 128, "%s", name.substr(0, 63).c_str()), name.substr(0, 63).c_str());
    EXPECT_EQ(direntry_dynamic_name(file, buf, 128, "%s", name.c_str()), err_ptr<char>(-enametoolong));
}

}  // namespace
}  // namespace kern
