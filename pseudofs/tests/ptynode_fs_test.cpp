// The pseudo-terminal node file system: indexes (lowest first, the count limit, reuse), the
// nodes a fake secondary driver's terminals get, and mount options, including a bad remount
// that leaves the settings as they were.
#include <string>

#include "pseudofs/ptynode_fs.h"
#include "pseudofs/tunables.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/text_iterator.h"
#include "vfs/tests/vfs_fixture.h"

namespace kern {
namespace {

class ptynode_fs_test : public vfs_test {
protected:
    terminal_driver secondary = {136, 0, terminal_type_pty, terminal_subtype_secondary};
    void SetUp() override {
        vfs_test::SetUp();
        tunables_reset();
        list_init(&ptynode_fs_type.superblocks);
        ptynode_count = 0;
        ptynode_limit = 4096;
        ASSERT_EQ(ptynode_fs_init(), 0);
        ASSERT_EQ(ptynode_fs_instance(), 0);
    }
    void TearDown() override {
        rcu_callbacks_run();
        mount_release(ptynode_internal_mount);
        ptynode_internal_mount = nullptr;
        rcu_callbacks_run();
        vfs_test::TearDown();
    }
    superblock_record* sb() { return ptynode_internal_mount->root->sb; }
    ptynode_fs_info* info() { return static_cast<ptynode_fs_info*>(sb()->private_data); }
    // Mounts the type again with the options: the mount's error, or 0.
    int remount(const char* text) {
        static char buffer[128];
        strcpy(buffer, text);
        mount_public* m = fstype_mount_into(&ptynode_fs_type, 0, "devpts", buffer);
        if (is_err(m)) return int(ptr_err(m));
        mount_release(m);
        return 0;
    }
    std::string shown() {
        char buf[128] = {};
        text_iterator it{};
        it.buffer = buf;
        it.size = sizeof(buf);
        sb()->ops->show_options(&it, ptynode_internal_mount->root);
        return std::string(buf, it.count);
    }
    direntry* node(const char* name) {
        direntry* root = ptynode_internal_mount->root;
        name_record n = name_record_of(name);
        return direntry_lookup(root, &n);
    }
};

TEST_F(ptynode_fs_test, indexes_are_the_lowest_free_up_to_the_limit) {
    for (int want = 0; want < 5; want++) EXPECT_EQ(ptynode_fs_index_new(nullptr), want);
    ptynode_fs_index_free(nullptr, 3);
    EXPECT_EQ(ptynode_fs_index_new(nullptr), 3);
    EXPECT_EQ(ptynode_count, 5);
    ptynode_limit = 5;
    EXPECT_EQ(ptynode_fs_index_new(nullptr), -enospc);
    EXPECT_EQ(ptynode_count, 5);
    ptynode_limit = 4096;
    EXPECT_EQ(ptynode_fs_index_new(nullptr), 5);
}

TEST_F(ptynode_fs_test, a_terminal_gets_a_character_node_named_by_its_index) {
    ASSERT_EQ(remount("uid=7,mode=620"), 0);
    terminal_record t = {ptynode_fs_index_new(nullptr), &secondary, nullptr};
    ASSERT_EQ(t.index, 0);
    ASSERT_EQ(ptynode_fs_node_create(nullptr, &t), 0);
    direntry* d = node("0");
    ASSERT_NE(d, nullptr);
    inode_record* inode = d->inode;
    EXPECT_EQ(inode, t.driver_data);
    EXPECT_EQ(inode->number, 3u);
    EXPECT_EQ(inode->mode, inode_mode_char_device | 0620);
    EXPECT_EQ(inode->device_number, 136u << 20);
    EXPECT_EQ(inode->owner, 7u);
    EXPECT_EQ(inode->group, current_creds()->fs_gid);
    EXPECT_EQ(ptynode_fs_tty_get(inode), &t);
    direntry_put(d);
    ptynode_fs_node_remove(&t);
    ptynode_fs_index_free(nullptr, t.index);
    EXPECT_EQ(node("0"), nullptr);
    EXPECT_EQ(ptynode_count, 0);
}

TEST_F(ptynode_fs_test, every_mount_starts_from_the_defaults_and_a_bad_one_changes_nothing) {
    EXPECT_EQ(shown(), ",mode=600");
    EXPECT_EQ(info()->max_index, ptynode_index_limit);
    ASSERT_EQ(remount("gid=5,mode=620"), 0);
    EXPECT_EQ(shown(), ",gid=5,mode=620");
    // A bad item refuses the whole text and keeps what was set.
    for (const char* bad : {"mode=600,bogus", "uid=x", "mode=9", "gid=", "ptmxmode=000000000000000000000000000000000"}) {
        EXPECT_EQ(remount(bad), -einval) << bad;
        EXPECT_EQ(shown(), ",gid=5,mode=620") << bad;
    }
    // Only the mode: the group override is gone; twelve bits are kept, more are dropped.
    ASSERT_EQ(remount("mode=17777"), 0);
    EXPECT_EQ(shown(), ",mode=7777");
    ASSERT_EQ(remount(",,mode=0600,"), 0);
    EXPECT_EQ(shown(), ",mode=600");
}

}  // namespace
}  // namespace kern
