// Mount records: counts, pins and long-term users, write access against read-only changes,
// the mount-point flag, open files' write access, and the per-CPU lock groups.
#include "vfs/files/open_file.h"
#include "vfs/tests/vfs_fixture.h"

namespace kern {
namespace {

using mount_test = vfs_test;

// The reference count is kept per CPU and only its sum has meaning. A long-term user keeps the
// mount alive even when that sum is 0.
TEST_F(mount_test, long_term_users_and_pins_keep_a_mount) {
    mount_public* m = mount_fresh();
    mount_record* r = mount_of(m);
    mount_make_longterm(m);
    host_set_current_cpu(2);
    // CPU 0 holds +1 from the mount and CPU 2 now goes to -1, so the sum is 0. Nothing is torn
    // down because the mount is marked long-term.
    mount_release(m);  // this CPU's count goes negative; the mount stays
    EXPECT_EQ(mount_count(r), 0);
    host_set_current_cpu(0);
    mount_hold(m);
    mount_hold(m);
    // Two holds bring the sum to 2, and the pin moves one of them out of the count, leaving 1.
    mount_pin(m);  // one reference parked
    EXPECT_EQ(mount_count(r), 1);
    mount_make_shortterm(m);
    // With the long-term mark gone, a sum of 0 matters again. The parked pin becomes an ordinary
    // reference, so pins drop to 0 and the count returns to 1, which the unmount gives back.
    mount_release(m);  // the count reaches 0 with a pin parked: turned back
    EXPECT_EQ(r->pins, 0u);
    EXPECT_EQ(mount_count(r), 1);
    unmount(m);
}

TEST_F(mount_test, write_hold_against_writers) {
    mount_public* m = mount_fresh();
    mount_record* r = mount_of(m);
    ASSERT_EQ(mount_write_begin(m), 0);
    EXPECT_EQ(mount_make_read_only(r), -ebusy);
    // A refused change must take its hold flag down again, or later writers would go on waiting
    // for it.
    EXPECT_FALSE(m->flags & (mnt_read_only | mnt_write_hold));
    mount_write_end(m);
    EXPECT_EQ(mount_make_read_only(r), 0);
    EXPECT_EQ(mount_write_begin(m), -erofs);
    // Both ways of asking for write access are refused on a read-only mount, and neither may leave
    // a writer counted.
    EXPECT_EQ(mount_write_clone(m), -erofs);
    EXPECT_EQ(mount_writers(r), 0);
    mount_make_writable(r);
    EXPECT_EQ(mount_write_clone(m), 0);
    mount_write_end(m);
    unmount(m);
}

TEST_F(mount_test, a_file_opened_for_writing_on_a_read_only_mount_is_refused) {
    mount_public* m = mount_fresh();
    direntry* f = add_child(m->root, "data");
    mount_record* r = mount_of(m);
    ASSERT_EQ(mount_make_read_only(r), 0);
    // The path carries a reference to the mount and one to the entry. A failed allocation leaves
    // them with the caller, so the same path serves for the second attempt, which takes them over.
    path_pair p = {mount_hold(m), direntry_hold(f)};
    // The write access the final put would end could not be taken: no file, no writer debt.
    EXPECT_EQ(file_alloc_for_path(&p, file_mode_write, nullptr), nullptr);
    EXPECT_EQ(mount_writers(r), 0);
    mount_make_writable(r);
    open_file* w = file_alloc_for_path(&p, file_mode_read | file_mode_write, nullptr);
    ASSERT_NE(w, nullptr);
    __atomic_fetch_add(&f->inode->writers, 1, __ATOMIC_RELAXED);
    file_sb_list_add(w, m->sb);
    EXPECT_EQ(mount_writers(r), 1);
    path_pair p2 = {mount_hold(m), direntry_hold(f)};
    open_file* rd = file_alloc_for_path(&p2, file_mode_read, nullptr);
    file_sb_list_add(rd, m->sb);
    // The write mode is stripped from every open file of the superblock and its mount write access
    // ended at once. The puts below must not end it a second time, so the writer count has to stay
    // at 0.
    files_mark_read_only(m->sb);
    EXPECT_EQ(w->mode & file_mode_write, 0u);
    EXPECT_EQ(mount_writers(r), 0);
    file_put(w);
    file_put(rd);
    EXPECT_EQ(mount_writers(r), 0);
    direntry_put(f);
    rcu_callbacks_run();
    unmount(m);
}

TEST_F(mount_test, mount_points_are_flagged_while_anything_is_mounted_there) {
    mount_public* parent = mount_fresh();
    direntry* dir = add_child(parent->root, "mnt", inode_mode_directory | 0755);
    mount_public* a = mount_fresh();
    mount_public* b = mount_fresh();
    // No references are taken for this path. The attach keeps its own, and each detach hands them
    // back in old for path_drop to release.
    path_pair at = {parent, dir};
    mount_write_lock();
    mount_attach(mount_of(a), &at);
    mount_attach(mount_of(b), &at);
    mount_write_unlock();
    EXPECT_TRUE(dir->flags & de_mounted);
    // With two mounts on one directory, direction 1 finds the one attached first and direction 0
    // the one attached last.
    EXPECT_EQ(mount_lookup_child(parent, dir, 1), mount_of(a));
    EXPECT_EQ(mount_lookup_child(parent, dir, 0), mount_of(b));
    // This lookup returns the first mount with a reference, hence the release below.
    mount_public* held = mount_lookup_child_held(&at);
    EXPECT_EQ(held, a);
    mount_release(held);
    EXPECT_EQ(direntry_tree_has_mounts(parent->root), 1);
    path_pair old;
    mount_write_lock();
    mount_detach(mount_of(b), &old);
    mount_write_unlock();
    // One mount is still attached here. The flag may go only with the last one, or path walks
    // would pass by the mount that remains.
    EXPECT_TRUE(dir->flags & de_mounted);
    path_drop(&old);
    mount_write_lock();
    mount_detach(mount_of(a), &old);
    mount_write_unlock();
    EXPECT_FALSE(dir->flags & de_mounted);
    EXPECT_EQ(direntry_tree_has_mounts(parent->root), 0);
    path_drop(&old);
    unmount(a);
    unmount(b);
    direntry_put(dir);
    unmount(parent);
}

TEST_F(mount_test, subtypes_come_from_the_type_name) {
    // A copied record brings along the link and list head of the original. Both are reset so that
    // registering it does not touch script_type's lists.
    fs_type_record sub = script_type;
    sub.name = "subfs";
    sub.flags = fstype_has_subtype;
    sub.next = nullptr;
    list_init(&sub.superblocks);
    ASSERT_EQ(fstype_register(&sub), 0);
    // A dot with nothing behind it is an empty subtype and is refused, not taken as plain subfs.
    EXPECT_EQ(fstype_mount_by_name("subfs.", 0, "x", nullptr), err_ptr<mount_public>(-einval));
    mount_public* m = fstype_mount_by_name("subfs.fuzzy", 0, "x", nullptr);
    ASSERT_FALSE(is_err(m));
    EXPECT_STREQ(m->sb->subtype, "fuzzy");
    unmount(m);
    EXPECT_EQ(fstype_mount_by_name("nosuch", 0, "x", nullptr), err_ptr<mount_public>(-enodev));
    // The registry points at this local record, so it must be out before the function returns.
    EXPECT_EQ(fstype_unregister(&sub), 0);
}

TEST_F(mount_test, lock_group_words_wrap_after_256_pairs_and_writers_take_every_cpu) {
    // A lock and unlock pair moves each byte of the word on by one. The bytes are equal while the
    // lock is free, and 256 pairs bring both back to where they began.
    u16 before = lock_group_word(&mount_lock_group, 0);
    for (int k = 0; k < 256; ++k) {
        mount_lock_local();
        mount_unlock_local();
    }
    // Both bytes went round once: the same word, free.
    EXPECT_EQ(lock_group_word(&mount_lock_group, 0), before);
    EXPECT_EQ(u8(before), u8(before >> 8));
    // 300 pairs end 44 steps past the start (300 - 256), so the word itself may differ. Only the
    // equality of the two bytes shows that the lock is free.
    for (int k = 0; k < 300; ++k) {
        mount_lock_cpu(1);
        mount_unlock_cpu(1);
    }
    EXPECT_EQ(u8(lock_group_word(&mount_lock_group, 1)), u8(lock_group_word(&mount_lock_group, 1) >> 8));
    // A writer waits for a reader on another CPU.
    std::atomic<int> reader_in{0}, release{0}, writer_done{0};
    std::thread reader([&] {
        host_set_current_cpu(2);
        mount_lock_local();
        reader_in = 1;
        while (!release.load())
            std::this_thread::yield();
        mount_unlock_local();
    });
    while (!reader_in.load())
        std::this_thread::yield();
    std::thread writer([&] {
        host_set_current_cpu(3);
        // Taking every CPU's lock includes the one the reader holds as CPU 2, so the writer cannot
        // finish before release is set.
        mount_lock_global_all();
        writer_done = 1;
        mount_unlock_global_all();
    });
    for (int k = 0; k < 1000; ++k)
        std::this_thread::yield();
    EXPECT_EQ(writer_done.load(), 0);
    release = 1;
    reader.join();
    writer.join();
    EXPECT_EQ(writer_done.load(), 1);
    EXPECT_EQ(lock_group_cpu_notify(&mount_lock_group, 3 + 0x10, 2), 1);
    EXPECT_TRUE(mount_lock_group.cpu_mask & (1u << 2));
    lock_group_cpu_notify(&mount_lock_group, 7, 2);
    EXPECT_FALSE(mount_lock_group.cpu_mask & (1u << 2));
}

}  // namespace
}  // namespace kern
