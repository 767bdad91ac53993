// The dirty-inode lists of a backing device under a hand-driven tick: dirtied order, the
// expiry scan (with wrapped times and several superblocks), re-queueing, work restricted to
// one superblock, and the periodic pass's age test.
#include <vector>

#include "irq_time/time/tick.h"
#include "vfs/tests/vfs_fixture.h"
#include "vfs/writeback/writeback.h"

namespace kern {
namespace {

backing_device_record device;

class writeback_lists_test : public vfs_test {
protected:
    mount_public* m1 = nullptr;
    mount_public* m2 = nullptr;
    u32 saved_interval = 0, saved_expire = 0;

    void SetUp() override {
        vfs_test::SetUp();
        saved_interval = writeback_interval_cs;
        saved_expire = dirty_expire_cs;
        device = backing_device_record{};
        ASSERT_EQ(backing_device_setup_named(&device, "test", 0), 0);
        m1 = mount_fresh();
        m2 = mount_fresh();
        m1->root->sb->backing_device = &device;
        m2->root->sb->backing_device = &device;
    }
    void TearDown() override {
        direntry_subtree_release(m1->root);
        direntry_subtree_release(m2->root);
        unmount(m1);
        unmount(m2);
        EXPECT_FALSE(backing_device_has_dirty_io(&device)) << "eviction leaves no inode listed";
        backing_device_unregister(&device);
        writeback_interval_cs = saved_interval;
        dirty_expire_cs = saved_expire;
        vfs_test::TearDown();
    }
    inode_record* file(mount_public* m, const char* name) {
        inode_record* i = add_child(m->root, name)->inode;
        inode_hash_insert(i, i->number);
        return i;
    }
    u32 now() { return u32(tick_count_read()); }
    // The inodes of a list from its tail (the oldest) to its head.
    std::vector<inode_record*> from_tail(list_node* head) {
        std::vector<inode_record*> v;
        for (list_node* l = head->prev; l != head; l = l->prev)
            v.push_back(list_entry(l, inode_record, writeback_link));
        return v;
    }
    u32 queue_expired(u32* oldest) {
        writeback_work w{};
        w.oldest_time = oldest;
        spinlock_guard g(&device.wb.list_lock);
        return writeback_queue_expired(&device.wb, &w);
    }
};

TEST_F(writeback_lists_test, dirtying_keeps_the_list_in_dirtied_order_and_ignores_repeats) {
    inode_record* a = file(m1, "a");
    inode_record* b = file(m1, "b");
    u32 t0 = now();
    inode_mark_dirty(a, inode_dirty_pages);
    tick_count_advance(5);
    inode_mark_dirty(b, inode_dirty_sync);
    tick_count_advance(5);
    inode_mark_dirty(a, inode_dirty_pages);  // nothing new
    inode_mark_dirty(a, inode_dirty_sync);   // new bits, already listed: stays put
    EXPECT_EQ(from_tail(&device.wb.dirty), (std::vector<inode_record*>{a, b}));
    EXPECT_EQ(a->dirtied_time, t0);
    EXPECT_EQ(b->dirtied_time, t0 + 5);
    EXPECT_EQ(a->state & inode_dirty_all, inode_dirty_pages | inode_dirty_sync);

    // Dirtied while being written: the bits are set, the writer decides where it goes.
    inode_record* c = file(m1, "c");
    c->state |= inode_state_writeback;
    inode_mark_dirty(c, inode_dirty_sync);
    EXPECT_TRUE(list_empty(&c->writeback_link));
    EXPECT_EQ(c->state & inode_dirty_sync, inode_dirty_sync);
    c->state &= ~(inode_state_writeback | inode_dirty_all);

    // Unhashed inodes are never listed.
    inode_record* d = add_child(m1->root, "d")->inode;
    inode_mark_dirty(d, inode_dirty_sync);
    EXPECT_TRUE(list_empty(&d->writeback_link));
    d->state &= ~inode_dirty_all;

    EXPECT_EQ(inode_write_now(a, 1), 0);
    EXPECT_EQ(inode_write_now(b, 1), 0);
    EXPECT_TRUE(list_empty(&a->writeback_link)) << "clean once written";
    EXPECT_FALSE(backing_device_has_dirty_io(&device));
}

TEST_F(writeback_lists_test, expiry_scan_takes_the_oldest_and_wrapped_times_and_groups_superblocks) {
    inode_record* x1 = file(m1, "x1");
    inode_record* y1 = file(m2, "y1");
    inode_record* x2 = file(m1, "x2");
    inode_record* y2 = file(m2, "y2");
    inode_record* young = file(m1, "young");
    u32 t0 = now();
    for (inode_record* i : {x1, y1, x2, y2}) {
        inode_mark_dirty(i, inode_dirty_sync);
        tick_count_advance(1);
    }
    tick_count_advance(100);
    inode_mark_dirty(young, inode_dirty_sync);
    u32 oldest = t0 + 3;
    EXPECT_EQ(queue_expired(&oldest), 4u);
    // Oldest superblock's inodes together at the tail, each group in dirtied order.
    EXPECT_EQ(from_tail(&device.wb.io), (std::vector<inode_record*>{x1, x2, y1, y2}));
    EXPECT_EQ(from_tail(&device.wb.dirty), (std::vector<inode_record*>{young}));

    // A dirtied time after now (a wrapped count) counts as expired; the scan stops at the
    // first young inode.
    {
        spinlock_guard g(&device.wb.list_lock);
        list_move_tail(&young->writeback_link, &device.wb.dirty);
        young->dirtied_time = now() + 1000;
        inode_requeue_io(x1, &device.wb);
    }
    oldest = t0;
    EXPECT_EQ(queue_expired(&oldest), 1u);
    // More-I/O inodes join the I/O list's head, the newly expired ones after them.
    EXPECT_EQ(from_tail(&device.wb.io), (std::vector<inode_record*>{x2, y1, y2, x1, young}));
    for (inode_record* i : {x1, y1, x2, y2, young})
        EXPECT_EQ(inode_write_now(i, 1), 0);
}

TEST_F(writeback_lists_test, redirty_tail_renews_an_older_time_and_work_for_one_superblock_skips_the_rest) {
    inode_record* a = file(m1, "a");
    inode_record* b = file(m2, "b");
    inode_record* c = file(m1, "c");
    inode_mark_dirty(a, inode_dirty_sync);
    tick_count_advance(10);
    inode_mark_dirty(b, inode_dirty_sync);
    tick_count_advance(10);
    {
        spinlock_guard g(&device.wb.list_lock);
        inode_redirty_tail(a, &device.wb);  // older than the newest: its time is renewed
    }
    EXPECT_EQ(a->dirtied_time, now());
    EXPECT_EQ(from_tail(&device.wb.dirty), (std::vector<inode_record*>{b, a}));
    inode_mark_dirty(c, inode_dirty_sync);

    writeback_work w{};
    w.pages = 0x7fffffff;
    w.sb = m1->root->sb;
    w.mode = writeout_all;
    list_init(&w.link);
    writeback_run_work(&device.wb, &w);
    EXPECT_TRUE(list_empty(&a->writeback_link));
    EXPECT_TRUE(list_empty(&c->writeback_link));
    EXPECT_EQ(from_tail(&device.wb.dirty), (std::vector<inode_record*>{b})) << "the other superblock's inode is left dirty";
    EXPECT_EQ(b->state & inode_dirty_all, inode_dirty_sync);
    EXPECT_EQ(inode_write_now(b, 1), 0);
}

TEST_F(writeback_lists_test, the_periodic_pass_writes_only_inodes_older_than_the_expiry_age) {
    writeback_interval_cs = 500;
    dirty_expire_cs = 3000;
    inode_record* a = file(m1, "a");
    device.wb.last_periodic_flush = now();
    inode_mark_dirty(a, inode_dirty_sync);
    tick_count_advance(500);
    writeback_work_run(&device.wb, 0);
    EXPECT_FALSE(list_empty(&a->writeback_link)) << "5 s old: not expired";
    EXPECT_EQ(device.wb.last_periodic_flush, now());

    tick_count_advance(2600);
    writeback_interval_cs = 0;
    writeback_work_run(&device.wb, 0);
    EXPECT_FALSE(list_empty(&a->writeback_link)) << "interval 0: no periodic pass";

    writeback_interval_cs = 500;
    writeback_work_run(&device.wb, 0);
    EXPECT_TRUE(list_empty(&a->writeback_link)) << "31 s old: written";
    EXPECT_EQ(a->state & inode_dirty_all, 0u);
}

// A write-pages operation that records what each request asked for, and dirties its inode's
// pages again as a busy file would.
struct seen_request {
    u32 mode, flags;
};
std::vector<seen_request> seen;
bool redirty_while_written;
int recording_write_pages(file_mapping_record* m, writeout_request* r) {
    seen.push_back({r->sync_mode, r->flags});
    if (redirty_while_written)
        inode_mark_dirty(m->owner, inode_dirty_pages);
    return 0;
}
constexpr file_mapping_operation_table recording_ops = {.write_pages = recording_write_pages};

TEST_F(writeback_lists_test, requests_carry_the_work_flags_and_a_tag_first_pass_renews_a_redirtied_inode) {
    inode_record* a = file(m1, "a");
    const file_mapping_operation_table* saved_ops = a->mapping->ops;
    a->mapping->ops = &recording_ops;
    seen.clear();
    redirty_while_written = false;
    // The periodic pass: periodic and cyclic.
    writeback_interval_cs = 500;
    dirty_expire_cs = 100;
    device.wb.last_periodic_flush = now();
    inode_mark_dirty(a, inode_dirty_sync);
    tick_count_advance(500);
    writeback_work_run(&device.wb, 0);
    ASSERT_EQ(seen.size(), 1u);
    // Work items wait on nobody's behalf: a file's error stays for its own fsync.
    EXPECT_EQ(seen[0].flags, writeout_flag_periodic | writeout_flag_cyclic | writeout_flag_keep_error);
    EXPECT_EQ(seen[0].mode, writeout_none);
    writeback_interval_cs = 0;

    // A tag-first pass of a file dirtied again meanwhile: the flags say so, and its dirtied
    // time is renewed so that the pass under way does not take it again.
    struct {
        u8 work_flags;
        u32 mode;
        u32 want_flags;
    } const cases[] = {
        {work_tag_first, writeout_none, writeout_flag_tag_pages | writeout_flag_keep_error},
        {0, writeout_all, writeout_flag_keep_error},
    };
    for (const auto& c : cases) {
        seen.clear();
        redirty_while_written = true;
        inode_mark_dirty(a, inode_dirty_sync);
        u32 dirtied = a->dirtied_time;
        tick_count_advance(7);
        writeback_work w{};
        w.pages = 0x7fffffff;
        w.sb = m1->root->sb;
        w.mode = c.mode;
        w.flags = c.work_flags;
        list_init(&w.link);
        writeback_run_work(&device.wb, &w);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen[0].flags, c.want_flags);
        EXPECT_EQ(seen.size(), 1u) << "written once by the pass";
        EXPECT_NE(a->dirtied_time, dirtied);
        EXPECT_EQ(a->dirtied_time, now());
        EXPECT_EQ(from_tail(&device.wb.dirty), (std::vector<inode_record*>{a}));
    }
    redirty_while_written = false;
    EXPECT_EQ(inode_write_now(a, 1), 0);
    a->mapping->ops = saved_ops;
}

TEST_F(writeback_lists_test, destroying_a_device_hands_its_dirty_inodes_to_the_default_device) {
    backing_devices_init();
    inode_record* a = file(m1, "a");
    inode_mark_dirty(a, inode_dirty_sync);
    backing_device_destroy(&device);
    EXPECT_FALSE(backing_device_has_dirty_io(&device));
    EXPECT_EQ(from_tail(&default_backing_device.wb.dirty).back(), a);
    {
        spinlock_guard g(&default_backing_device.wb.list_lock);
        list_del_init(&a->writeback_link);
    }
    a->state &= ~inode_dirty_all;
    ASSERT_EQ(backing_device_setup_named(&device, "test", 0), 0);
}

TEST(backing_device_attributes, readahead_text) {
    backing_device_record d{};
    EXPECT_EQ(backing_device_readahead_store(&d, "128\n", 4), 0);
    EXPECT_EQ(d.readahead_pages, 32u);
    EXPECT_EQ(backing_device_readahead_store(&d, "128x", 4), -einval);
    EXPECT_EQ(backing_device_readahead_store(&d, "\n", 1), -einval);
    EXPECT_EQ(backing_device_readahead_store(&d, "99999999999", 11), -einval);
    EXPECT_EQ(d.readahead_pages, 32u) << "refused texts change nothing";
}

}  // namespace
}  // namespace kern
