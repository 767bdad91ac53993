// The permission checks: owner, group and other classes, the two capability overrides (with
// the execute-bit rule for files), read-only superblocks and immutable inodes.
#include "core/identity/credentials.h"
#include "vfs/names/path_walk.h"
#include "vfs/names/permission_cached.h"
#include "vfs/tests/vfs_fixture.h"

namespace kern {
namespace {

class permission_test : public vfs_test {
protected:
    // The running task as uid/gid 300 with exactly the given capabilities.
    void caller(u32 uid, u32 gid, u32 caps) {
        credentials* c = creds_prepare();
        c->real_uid = c->effective_uid = c->saved_uid = c->fs_uid = uid;
        c->real_gid = c->effective_gid = c->saved_gid = c->fs_gid = gid;
        c->cap_effective = c->cap_permitted = capability_set{{caps, 0}};
        creds_commit(c);
    }
};

TEST_F(permission_test, classes_and_overrides) {
    mount_public* m = mount_fresh();
    inode_record* i = inode_new(m->sb);
    i->owner = 100;
    i->group = 200;
    constexpr u32 none = 0, access = 1u << 1, read_search = 1u << 2;
    struct row {
        u16 mode;
        u32 uid, gid, caps;
        int mask;
        int want;
    } rows[] = {
        {inode_mode_regular | 0700, 100, 1, none, may_read | may_write | may_exec, 0},
        {inode_mode_regular | 0070, 100, 200, none, may_read, -13},  // the owner class decides
        {inode_mode_regular | 0040, 300, 200, none, may_read, 0},
        {inode_mode_regular | 0040, 300, 200, none, may_write, -13},
        {inode_mode_regular | 0004, 300, 1, none, may_read, 0},
        {inode_mode_regular | 0070, 300, 1, none, may_read, -13},
        {inode_mode_regular | 0000, 300, 1, access, may_read | may_write, 0},
        {inode_mode_regular | 0000, 300, 1, access, may_exec, -13},  // no execute bit at all
        {inode_mode_regular | 0001, 300, 1, access, may_exec, 0},
        {inode_mode_regular | 0000, 300, 1, read_search, may_read, 0},
        {inode_mode_regular | 0000, 300, 1, read_search, may_read | may_write, -13},
        {inode_mode_regular | 0000, 300, 1, read_search, may_exec, -13},
        {inode_mode_directory | 0000, 300, 1, read_search, may_exec | may_read, 0},
        {inode_mode_directory | 0000, 300, 1, read_search, may_write | may_exec, -13},
        {inode_mode_directory | 0000, 300, 1, access, may_write | may_exec, 0},
    };
    for (const row& r : rows) {
        caller(r.uid, r.gid, r.caps);
        i->mode = r.mode;
        EXPECT_EQ(inode_access_check(i, r.mask), r.want) << std::oct << r.mode << std::dec << " uid " << r.uid
                                                         << " caps " << r.caps << " mask " << r.mask;
    }
    // Read-only superblocks refuse writes to files, directories and links, not to devices.
    caller(100, 200, none);
    i->mode = inode_mode_regular | 0600;
    m->sb->flags |= sb_read_only;
    EXPECT_EQ(inode_access_check(i, may_write), -30);
    EXPECT_EQ(inode_access_check(i, may_read), 0);
    i->mode = inode_mode_char_device | 0600;
    EXPECT_EQ(inode_access_check(i, may_write), 0);
    m->sb->flags &= ~sb_read_only;
    i->mode = inode_mode_regular | 0600;
    i->flags |= inode_flag_immutable;
    EXPECT_EQ(inode_access_check(i, may_write), -13);
    EXPECT_EQ(inode_access_check(i, may_read), 0);
    i->flags &= ~inode_flag_immutable;
    inode_put(i);
    unmount(m);
}

// The walk's cached search answer never grants what the full check refuses: every directory
// mode for the owner, a group member and another user, with and without access lists, and
// never for a file system with its own permission routine.
TEST_F(permission_test, cached_search_answer_agrees_with_the_full_check) {
    mount_public* m = mount_fresh();
    inode_record* i = inode_new(m->sb);
    i->owner = 100;
    i->group = 200;
    i->mode = inode_mode_directory | 0700;
    caller(100, 200, 0);
    ASSERT_EQ(inode_access_check(i, may_exec), 0);  // caches the generic-check bit
    int granted = 0;
    for (u32 acl = 0; acl < 2; ++acl) {
        m->sb->flags = acl ? m->sb->flags | sb_posix_acl : m->sb->flags & ~sb_posix_acl;
        for (u32 uid : {100u, 300u}) {
            for (u32 gid : {200u, 1u}) {
                caller(uid, gid, 0);
                for (u16 bits = 0; bits <= 0777; ++bits) {
                    i->mode = inode_mode_directory | bits;
                    if (!inode_search_granted_cached(i, current_creds()))
                        continue;
                    ++granted;
                    EXPECT_EQ(inode_access_check(i, may_exec | may_not_block), 0)
                        << std::oct << bits << std::dec << " uid " << uid << " gid " << gid << " acl " << acl;
                }
            }
        }
    }
    EXPECT_GT(granted, 0);
    // The answer is the owner's search bit, not a guess from the others.
    m->sb->flags &= ~sb_posix_acl;
    caller(100, 200, 0);
    i->mode = inode_mode_directory | 0011;
    EXPECT_FALSE(inode_search_granted_cached(i, current_creds()));
    i->mode = inode_mode_directory | 0100;
    EXPECT_TRUE(inode_search_granted_cached(i, current_creds()));
    // Not a directory, or a file system that decides itself: always the full way.
    i->mode = inode_mode_regular | 0777;
    EXPECT_FALSE(inode_search_granted_cached(i, current_creds()));
    i->mode = inode_mode_directory | 0777;
    i->op_flags &= u16(~inode_op_default_permission);
    EXPECT_FALSE(inode_search_granted_cached(i, current_creds()));
    inode_put(i);
    unmount(m);
}

}  // namespace
}  // namespace kern
