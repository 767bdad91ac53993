// Attribute rules: who may change owner, group, mode and times; set-id stripping; sizes; new
// inodes' owners; and the time-stamp updates.
#include "vfs/names/attr_change.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"
#include "vfs/files/open_file.h"
#include "vfs/tests/vfs_fixture.h"

namespace kern {
namespace {

using attr_test = vfs_test;

TEST_F(attr_test, permission_rules_by_ids_capabilities_and_request) {
    mount_public* m = mount_fresh();
    struct {
        u32 uid, gid;
        bool capable;
        u32 valid;
        u32 owner, group;
        u16 mode;
        int result;
        u16 mode_after;
    } cases[] = {
        // chown to the same owner by the owner, to another without the capability, with it.
        {1000, 100, false, attr_owner, 1000, 0, 0, 0, 0},
        {1000, 100, false, attr_owner, 1001, 0, 0, -eperm, 0},
        {0, 0, true, attr_owner, 1001, 0, 0, 0, 0},
        // chgrp by the owner to one of its groups, to a foreign group.
        {1000, 100, false, attr_group, 0, 100, 0, 0, 0},
        {1000, 100, false, attr_group, 0, 555, 0, -eperm, 0},
        // chmod by the owner outside the file's group loses set-group-id; a stranger may not.
        {1000, 200, false, attr_mode, 0, 0, 02755, 0, 0755},
        {1000, 100, false, attr_mode, 0, 0, 02755, 0, 02755},
        {2000, 100, false, attr_mode, 0, 0, 0644, -eperm, 0644},
        // Times given by a stranger, by anyone with force.
        {2000, 100, false, attr_times_set, 0, 0, 0, -eperm, 0},
        {2000, 100, false, attr_times_set | attr_force, 0, 0, 0, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.uid << " " << c.valid << " " << c.mode);
        become(0, 0, true);
        inode_record* i = inode_new(m->sb);
        i->mode = inode_mode_regular | 0644;
        i->owner = 1000;
        i->group = 100;
        become(c.uid, c.gid, c.capable);
        attr_change_request r = {};
        r.valid = c.valid;
        r.owner = c.owner;
        r.group = c.group;
        r.mode = c.mode;
        EXPECT_EQ(attr_change_allowed(i, &r), c.result);
        if (c.valid & attr_mode) {
            EXPECT_EQ(r.mode, c.mode_after);
        }
        become(0, 0, true);
        inode_put(i);
    }
    unmount(m);
}

TEST_F(attr_test, sizes_swap_files_and_the_set_id_clearing_of_writes) {
    mount_public* m = mount_fresh();
    direntry* f = add_child(m->root, "f");
    inode_record* i = f->inode;
    inode_size_write(i, 4096);
    i->flags |= inode_flag_swap_file;
    EXPECT_EQ(inode_new_size_check(i, 4096), -etxtbsy);  // same size, swap file
    EXPECT_EQ(inode_new_size_check(i, 8192), 0);
    EXPECT_EQ(inode_new_size_check(i, s64(1) << 40), -efbig);  // past the superblock maximum
    i->flags &= ~inode_flag_swap_file;
    // A write by a non-owner to a set-user-id file: the bit goes and the change is an
    // attribute change.
    i->mode = inode_mode_regular | 04755;
    attr_change_request r = {};
    r.valid = attr_kill_suid;
    EXPECT_EQ(attr_change_notify(f, &r), 0);
    EXPECT_EQ(i->mode, inode_mode_regular | 0755);
    EXPECT_TRUE(r.valid & attr_mode);
    EXPECT_EQ(attr_change_event_mask(&r, false) & 0x4, 0x4u);
    // Nothing left but the clear bits: nothing to do.
    attr_change_request none = {};
    none.valid = attr_kill_suid | attr_kill_sgid;
    EXPECT_EQ(attr_change_notify(f, &none), 0);
    i->flags |= inode_flag_immutable;
    attr_change_request chmod = {};
    chmod.valid = attr_mode;
    chmod.mode = 0600;
    EXPECT_EQ(attr_change_notify(f, &chmod), -eperm);
    i->flags &= ~inode_flag_immutable;
    // Truncation through the memory-only routine.
    attr_change_request trunc = {};
    trunc.valid = attr_size;
    trunc.size = 10;
    EXPECT_EQ(attr_change_notify(f, &trunc), 0);
    EXPECT_EQ(inode_size_read(i), 10);
    direntry_subtree_release(m->root);
    unmount(m);
}

TEST_F(attr_test, new_inodes_inherit_a_set_group_id_directory_group) {
    mount_public* m = mount_fresh();
    become(1000, 100, false);
    inode_record* dir = inode_new(m->sb);
    dir->mode = inode_mode_directory | 02775;
    dir->group = 300;
    inode_record* file = inode_new(m->sb);
    inode_owner_init(file, dir, inode_mode_regular | 0644);
    EXPECT_EQ(file->group, 300u);
    EXPECT_EQ(file->owner, 1000u);
    EXPECT_FALSE(file->mode & mode_set_gid);
    inode_record* sub = inode_new(m->sb);
    inode_owner_init(sub, dir, inode_mode_directory | 0755);
    EXPECT_TRUE(sub->mode & mode_set_gid);
    inode_record* plain = inode_new(m->sb);
    inode_owner_init(plain, nullptr, inode_mode_regular | 0644);
    EXPECT_EQ(plain->group, 100u);
    become(0, 0, true);
    for (inode_record* i : {dir, file, sub, plain})
        inode_put(i);
    unmount(m);
}

TEST_F(attr_test, access_times_follow_the_mount_switches_and_the_relative_rule) {
    mount_public* m = mount_fresh();
    direntry* f = add_child(m->root, "read-me");
    inode_record* i = f->inode;
    path_pair p = {m, f};
    time_spec now = inode_time_now(i);
    // Read more recently than changed, and less than a day ago: a relative mount skips it.
    i->modify_time = i->change_time = {now.seconds - 100, 0};
    i->access_time = {now.seconds - 50, 0};
    m->flags |= mnt_relative_atime;
    access_time_touch(&p);
    EXPECT_EQ(i->access_time.seconds, now.seconds - 50);
    i->access_time = {now.seconds - 86400 - 10, 0};
    i->modify_time = i->change_time = {now.seconds - 86400 - 20, 0};
    access_time_touch(&p);
    EXPECT_GE(i->access_time.seconds, now.seconds);
    // Read-only mounts never update it.
    i->access_time = {1, 0};
    ASSERT_EQ(mount_make_read_only(mount_of(m)), 0);
    access_time_touch(&p);
    EXPECT_EQ(i->access_time.seconds, 1);
    mount_make_writable(mount_of(m));
    // A superblock that versions inodes raises the version even when the times are current.
    m->sb->flags |= sb_version_inodes;
    path_pair fp = {mount_hold(m), direntry_hold(f)};
    open_file* file = file_alloc_for_path(&fp, file_mode_read, nullptr);
    ASSERT_NE(file, nullptr);
    i->modify_time = i->change_time = inode_time_now(i);
    u64 v = i->version;
    file_times_update(file);
    EXPECT_EQ(i->version, v + 1);
    file_put(file);
    direntry_subtree_release(m->root);
    unmount(m);
}

}  // namespace
}  // namespace kern
