// The inode cache: creation races, eviction waits, numbers, pruning and the final put.
#include <atomic>

#include "vfs/names/attr_change.h"
#include "vfs/files/open_file.h"
#include "vfs/tests/vfs_fixture.h"

namespace kern {
namespace {

using inode_cache_test = vfs_test;

// The second caller for a number that is still being set up must block until the first one has
// filled the inode in. Both must then end with the same inode and a reference each.
TEST_F(inode_cache_test, two_tasks_asking_for_one_number_share_the_new_inode) {
    mount_public* m = mount_fresh();
    inode_record* first = inode_get_locked(m->sb, 42);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->state & inode_state_new);
    std::atomic<inode_record*> second{nullptr};
    std::thread other([&] {
        host_set_current_cpu(1);
        second = inode_get_locked(m->sb, 42);  // waits while the inode is new
    });
    // The yields give the other task time to reach the wait. A lookup that returned early would
    // already have stored its result, so null here means it has not come back.
    for (int i = 0; i < 1000; ++i)
        std::this_thread::yield();
    EXPECT_EQ(second.load(), nullptr);
    first->mode = inode_mode_regular;
    // Mode is set before this call because the unlock clears the new state and lets the waiter go
    // on with the inode.
    inode_new_unlock(first);
    other.join();
    EXPECT_EQ(second.load(), first);
    EXPECT_EQ(first->use_count, 2);
    // The inode is hashed already, so its number is taken and a second insertion is refused.
    EXPECT_EQ(inode_insert_locked(first), -ebusy);
    inode_put(first);
    inode_put(first);  // hashed, linked, superblock active: kept unused
    EXPECT_EQ(m->sb->unused_inode_count, 1);
    // A successful lookup takes a reference of its own, which the put below returns.
    EXPECT_EQ(inode_lookup_number(m->sb, 42), first);
    inode_put(first);
    unmount(m);
}

TEST_F(inode_cache_test, a_lookup_meeting_an_evicting_inode_waits_for_it_to_go) {
    mount_public* m = mount_fresh();
    inode_record* i = inode_get_locked(m->sb, 7);
    inode_new_unlock(i);
    // Only the flag is set, under the inode's lock. The inode stays hashed, so the lookup still
    // finds it and has to wait rather than miss.
    spinlock_acquire(&i->lock);
    i->state |= inode_state_freeing;  // as an eviction in progress leaves it
    spinlock_release(&i->lock);
    std::atomic<int> done{0};
    std::atomic<inode_record*> got{nullptr};
    std::thread other([&] {
        host_set_current_cpu(1);
        got = inode_lookup_number(m->sb, 7);
        done = 1;
    });
    for (int k = 0; k < 1000; ++k)
        std::this_thread::yield();
    EXPECT_EQ(done.load(), 0);
    // Leaving the hash is what ends the wait, for the freeing flag is still set here. The lookup
    // then finds no inode of that number and returns null.
    inode_hash_remove(i);  // the eviction takes it out of the hash
    other.join();
    EXPECT_EQ(got.load(), nullptr);
    // The flag was set by hand, so it comes off before the last put, which has the real eviction
    // to do.
    spinlock_acquire(&i->lock);
    i->state &= ~inode_state_freeing;
    spinlock_release(&i->lock);
    inode_put(i);  // unhashed: evicted now
    unmount(m);
}

TEST_F(inode_cache_test, superblock_walks_find_the_inodes_each_cpu_listed) {
    mount_public* m = mount_fresh();
    constexpr u32 base = 100;
    constexpr int busy_cpu = 2;  // a list between others: the walk must go on past it
    inode_record* held = nullptr;
    // One thread poses as each CPU in turn, so every per-CPU list of the superblock receives
    // exactly one inode.
    for (int cpu = 0; cpu < max_cpus; ++cpu) {
        host_set_current_cpu(cpu);
        inode_record* i = inode_get_locked(m->sb, base + u32(cpu));
        ASSERT_NE(i, nullptr);
        i->mode = inode_mode_regular;
        inode_new_unlock(i);
        if (cpu == busy_cpu)
            held = i;
        else
            inode_put(i);  // kept unused
    }
    host_set_current_cpu(0);  // the evictions take inodes off other CPUs' lists
    EXPECT_EQ(m->sb->unused_inode_count, max_cpus - 1);
    EXPECT_EQ(inode_invalidate_all(m->sb, false), 1);  // the held one is reported busy
    EXPECT_EQ(m->sb->unused_inode_count, 0);
    for (int cpu = 0; cpu < max_cpus; ++cpu) {
        // The busy inode must survive the invalidation still hashed, and the others must be gone.
        // A found inode carries a new reference, so it is put again.
        inode_record* found = inode_lookup_number(m->sb, base + u32(cpu));
        EXPECT_EQ(found, cpu == busy_cpu ? held : nullptr) << cpu;
        if (found)
            inode_put(found);
    }
    inode_put(held);
    unmount(m);
}

TEST_F(inode_cache_test, numbers_pseudo_batches_and_unique_above_the_reserved_range) {
    host_set_current_cpu(3);
    // Each CPU draws numbers from its own batch of 1024, and a batch starts at a multiple of 1024
    // plus 1. If first is 1, the loop sees 2 to 1024 and the next batch may start at 1025.
    u32 first = inode_number_next();
    EXPECT_EQ(first % 1024, 1u);
    for (int k = 1; k < 1024; ++k)
        EXPECT_EQ(inode_number_next(), first + u32(k));
    u32 next_batch = inode_number_next();  // the 1025th number opens a fresh batch
    // At least, not equal: other CPUs may have drawn batches in between.
    EXPECT_GE(next_batch, first + 1024);
    EXPECT_EQ(next_batch % 1024, 1u);
    host_set_current_cpu(0);
    mount_public* m = mount_fresh();
    // This number lies just above the 0xffff passed below as the reserved limit. With 0x10000 in
    // use, the unique number has to be higher still.
    inode_record* taken = inode_get_locked(m->sb, 0x10000);
    inode_new_unlock(taken);
    u32 u = inode_number_unique(m->sb, 0xffff);
    EXPECT_GT(u, 0x10000u);
    inode_put(taken);
    unmount(m);
}

TEST_F(inode_cache_test, unused_inodes_get_a_second_chance_and_unlinked_ones_go_at_once) {
    mount_public* m = mount_fresh();
    inode_record* a = inode_get_locked(m->sb, 100);
    inode_new_unlock(a);
    inode_put(a);
    ASSERT_EQ(m->sb->unused_inode_count, 1);
    EXPECT_TRUE(a->state & inode_state_referenced);
    inode_prune(m->sb, 0);  // examines one: clears the mark
    EXPECT_EQ(m->sb->unused_inode_count, 1);
    EXPECT_FALSE(a->state & inode_state_referenced);
    int before = script.evicted;
    inode_prune(m->sb, 0);
    EXPECT_EQ(m->sb->unused_inode_count, 0);
    EXPECT_EQ(script.evicted, before + 1);
    inode_record* b = inode_get_locked(m->sb, 101);
    inode_new_unlock(b);
    // An inode without links counts as pending removal until it is evicted. Its last put evicts it
    // at once instead of keeping it unused.
    inode_link_clear(b);
    EXPECT_EQ(m->sb->pending_removal, 1);
    inode_put(b);
    EXPECT_EQ(script.evicted, before + 2);
    EXPECT_EQ(m->sb->pending_removal, 0);
    unmount(m);
}

TEST_F(inode_cache_test, link_count_rules_keep_the_pending_removal_count) {
    mount_public* m = mount_fresh();
    inode_record* i = inode_new(m->sb);
    inode_link_set(i, 0);
    EXPECT_EQ(m->sb->pending_removal, 1);
    inode_link_set(i, 3);
    EXPECT_EQ(m->sb->pending_removal, 0);
    // The links go 3, 2, 1, 0, and only the step to 0 raises the pending count.
    inode_link_dec(i);
    inode_link_dec(i);
    inode_link_dec(i);
    EXPECT_EQ(m->sb->pending_removal, 1);
    inode_link_inc(i);  // from 0: warns, still counts
    EXPECT_EQ(m->sb->pending_removal, 0);
    inode_put(i);
    unmount(m);
}

TEST_F(inode_cache_test, a_failed_read_leaves_a_bad_inode_on_which_everything_fails) {
    mount_public* m = mount_fresh();
    inode_record* i = inode_get_locked(m->sb, 5);
    // The failure call gives up the getter's reference. This extra one keeps the bad inode alive
    // for the checks and is returned by the put at the end.
    inode_hold(i);
    inode_get_failed(i);
    EXPECT_TRUE(bad_inode_test(i));
    EXPECT_EQ(i->mode, inode_mode_regular);
    // The failed inode has left the hash, so a later request for the number does not meet it.
    EXPECT_EQ(inode_lookup_number(m->sb, 5), nullptr);
    s64 pos = 0;
    char buf[4];
    EXPECT_EQ(i->default_file_ops->read(nullptr, buf, 4, &pos), -eio);
    EXPECT_EQ(i->default_file_ops->poll(nullptr, nullptr), 0x8u);
    EXPECT_EQ(i->default_file_ops->seek(nullptr, 0, 0), -eio);
    EXPECT_EQ(i->ops->setattr(nullptr, nullptr), -eio);
    inode_put(i);
    unmount(m);
}

}  // namespace
}  // namespace kern
