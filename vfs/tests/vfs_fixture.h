#pragma once
// Host fixture for the object layer: a scriptable in-memory file system type ("scriptfs")
// whose fill, remount, freeze and drop routines a test can steer, on the identity fixture's
// running root task. Deferred frees run when the last read section ends, so a test holds one
// open to keep records alive and closes it to end the grace period.
#include <gtest/gtest.h>

#include <thread>

#include "core/tests/identity_fixture.h"
#include "memory/cache/truncate.h"
#include "sched/rcu/rcu.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/superblock.h"

namespace kern {

struct script_state {
    int fill_error = 0;
    int remount_error = 0;
    int freeze_error = 0;
    int remounts = 0;
    int freezes = 0;
    int evicted = 0;
};
inline script_state script;

inline void script_evict(inode_record* inode) {
    script.evicted++;
    mapping_truncate_from(&inode->data, 0);
    inode_clear_for_evict(inode);
}
inline int script_remount(superblock_record*, u32* flags, char*) {
    script.remounts++;
    if (script.remount_error)
        return script.remount_error;
    (void)flags;
    return 0;
}
inline int script_freeze(superblock_record*) {
    script.freezes++;
    return script.freeze_error;
}
inline const superblock_ops script_sb_ops = {
    .evict_inode = script_evict,
    .freeze_fs = script_freeze,
    .remount_fs = script_remount,
};

inline int script_fill(superblock_record* sb, void*, int) {
    if (script.fill_error)
        return script.fill_error;
    sb->ops = &script_sb_ops;
    sb->block_bits = 12;
    sb->block_size = 4096;
    inode_record* root = inode_new(sb);
    if (!root)
        return -enomem;
    root->number = 1;
    root->mode = inode_mode_directory | 0755;
    root->link_count = 2;
    sb->root = direntry_make_root(root);
    return sb->root ? 0 : -enomem;
}

inline direntry* script_mount(fs_type_record* type, u32 flags, const char*, void* data) {
    return sb_mount_without_device(type, flags, data, script_fill);
}

inline fs_type_record script_type = {
    .name = "scriptfs",
    .flags = 0,
    .mount = script_mount,
    .kill_sb = sb_kill_anonymous,
    .owner = nullptr,
    .next = nullptr,
    .superblocks = KERN_LIST_HEAD_INIT(script_type.superblocks),
};

inline void host_wait_pause() { std::this_thread::yield(); }

class vfs_test : public identity_test {
protected:
    void SetUp() override {
        identity_test::SetUp();
        script = {};
        // The allocators' memory is new in every test.
        direntry_hash_reset();
        anonymous_devices_init();
        mount_tables_init();
        // Superblocks of earlier tests lived in memory that is gone: start with empty lists.
        list_init(&superblock_list);
        list_init(&script_type.superblocks);
        inode_wait_hook = host_wait_pause;
        if (!script_type.next && fstype_list != &script_type) {
            ASSERT_EQ(fstype_register(&script_type), 0);
        }
    }
    void TearDown() override {
        rcu_callbacks_run();
        inode_wait_hook = nullptr;
        identity_test::TearDown();
    }

    // A mount of a fresh scriptfs instance.
    mount_public* mount_fresh(u32 flags = 0) {
        mount_public* m = fstype_mount_into(&script_type, flags, "script", nullptr);
        EXPECT_FALSE(is_err(m));
        return m;
    }
    void unmount(mount_public* m) { mount_release(m); }

    // A positive, hashed child of dir, with an inode of the given mode; the caller's reference
    // is the one in-memory file systems keep.
    direntry* add_child(direntry* dir, const char* name, u16 mode = inode_mode_regular | 0644) {
        direntry* e = direntry_alloc_named(dir, name);
        EXPECT_NE(e, nullptr);
        inode_record* i = inode_new(dir->sb);
        i->number = inode_number_next();
        i->mode = mode;
        direntry_instantiate(e, i);
        direntry_rehash(e);
        return e;
    }
};

}  // namespace kern
