// Dirty and write-back page counts: kept for mappings whose device accounts dirty pages, once
// per page however often it is dirtied, and given back by write-out, by cancelling and by a
// dirty page leaving the cache.
#include <gtest/gtest.h>

#include "memory/cache/dirty_throttle.h"
#include "memory/cache/page_cache.h"
#include "core/process/task_record.h"
#include "memory/cache/truncate.h"
#include "memory/cache/writeout_commit.h"
#include "memory/host/testing/fake_node.h"
#include "sched/rcu/rcu.h"
#include "vfs/writeback/backing_device.h"

namespace kern {
namespace {

class dirty_accounting_test : public fake_slab_test {
protected:
    file_mapping_record m{};
    task_record task{};  // the dirtier
    task_record* saved_task = nullptr;
    void SetUp() override {
        fake_slab_test::SetUp();
        saved_task = this_cpu(running_task);
        this_cpu(running_task) = &task;
        file_mapping_init(&m, nullptr, alloc_kernel, nullptr);
        m.backing_device = &default_backing_device;
    }
    void TearDown() override {
        this_cpu(running_task) = saved_task;
        radix_preload_drain();
        rcu_callbacks_run();
    }
    page_record* add(u32 index) {
        page_record* p = pages_alloc(alloc_kernel, 0);
        EXPECT_EQ(page_cache_insert(p, &m, index, alloc_kernel), 0);
        page_ref_drop(p);
        return p;
    }
    void remove(page_record* p) {
        page_ref_get(p);
        page_lock(p);
        page_cache_delete(p);
        page_unlock_and_wake(p);
        page_ref_drop(p);
    }
    long dirty() { return global_stat_read(stat_file_dirty); }
    // The default device's exact counters: reclaimable, under write-back, dirtied, written.
    struct device_counts {
        s64 c[4];
        device_counts operator-(const device_counts& o) const {
            return {{c[0] - o.c[0], c[1] - o.c[1], c[2] - o.c[2], c[3] - o.c[3]}};
        }
        bool operator==(const device_counts& o) const {
            return c[0] == o.c[0] && c[1] == o.c[1] && c[2] == o.c[2] && c[3] == o.c[3];
        }
    };
    device_counts device() {
        device_counts r;
        for (u32 i = 0; i < 4; ++i)
            r.c[i] = batched_counter_sum(&default_backing_device.counters[i]);
        return r;
    }
};

TEST_F(dirty_accounting_test, a_page_counts_once_until_written) {
    long d0 = dirty(), dirtied0 = global_stat_read(stat_dirtied), written0 = global_stat_read(stat_written);
    device_counts dev0 = device();
    s32 task0 = current_task()->dirtied_pages;
    page_record* p = add(1);
    EXPECT_EQ(page_mark_dirty(p), 1);
    EXPECT_EQ(page_mark_dirty(p), 0);
    EXPECT_EQ(dirty(), d0 + 1);
    EXPECT_EQ(global_stat_read(stat_dirtied), dirtied0 + 1);
    EXPECT_EQ(device() - dev0, (device_counts{1, 0, 1, 0}));
    EXPECT_EQ(current_task()->dirtied_pages, task0 + 1);
    page_lock(p);
    EXPECT_TRUE(page_dirty_clear_before_io(p));
    EXPECT_EQ(dirty(), d0);
    long wb0 = global_stat_read(stat_writeback);
    page_writeback_begin(p);
    EXPECT_EQ(global_stat_read(stat_writeback), wb0 + 1);
    EXPECT_EQ(device() - dev0, (device_counts{0, 1, 1, 0}));
    page_unlock_and_wake(p);
    page_writeback_finish(p);
    EXPECT_EQ(global_stat_read(stat_writeback), wb0);
    EXPECT_EQ(global_stat_read(stat_written), written0 + 1);
    EXPECT_EQ(device() - dev0, (device_counts{0, 0, 1, 1}));
    // Dirtied again for a write-back that skipped it: dirty once more, not dirtied anew.
    writeout_request wbc{};
    page_lock(p);
    EXPECT_EQ(page_dirty_again_for_writeback(&wbc, p), 1);
    EXPECT_EQ(device() - dev0, (device_counts{1, 0, 1, 1}));
    EXPECT_EQ(current_task()->dirtied_pages, task0 + 1);
    page_dirty_cancel(p, 0);
    page_unlock_and_wake(p);
    EXPECT_EQ(device() - dev0, (device_counts{0, 0, 1, 1}));
    EXPECT_EQ(page_mark_dirty(p), 1);
    remove(p);
    EXPECT_EQ(dirty(), d0);
    EXPECT_EQ(device() - dev0, (device_counts{0, 0, 2, 1})) << "a dirty page leaving the cache";
}

// A run begun and ended together counts and tags as page by page: only dirty pages leave the
// dirty count, the to-write tags go, and a page dirtied during its write-back keeps its tag.
TEST_F(dirty_accounting_test, a_run_begins_and_ends_write_back_as_its_pages_one_by_one) {
    page_record* p[3] = {add(4), add(5), add(6)};
    page_mark_dirty(p[0]);
    page_mark_dirty(p[1]);
    mapping_tag_pages_for_write(&m, 0, 10);
    long d0 = dirty(), wb0 = global_stat_read(stat_writeback), written0 = global_stat_read(stat_written);
    device_counts dev0 = device();
    for (page_record* q : p)
        page_lock(q);
    page_writeback_begin_run(p, 3);
    EXPECT_EQ(dirty(), d0 - 2);
    EXPECT_EQ(global_stat_read(stat_writeback), wb0 + 3);
    EXPECT_EQ(device() - dev0, (device_counts{-2, 3, 0, 0}));
    EXPECT_FALSE(mapping_has_tag(&m, page_tag_dirty));
    EXPECT_FALSE(mapping_has_tag(&m, page_tag_towrite));
    for (page_record* q : p) {
        EXPECT_TRUE(page_flag_test(q, pg_writeback));
        EXPECT_FALSE(page_flag_test(q, pg_dirty));
        page_unlock_and_wake(q);
    }
    EXPECT_EQ(page_mark_dirty(p[1]), 1);
    u32 at = 0;
    page_record* tagged[4];
    ASSERT_EQ(page_cache_find_tagged_batch(&m, &at, page_tag_writeback, 4, tagged), 3u);
    for (u32 i = 0; i < 3; ++i)
        page_ref_drop(tagged[i]);
    page_writeback_finish_run(p, 3);
    EXPECT_EQ(global_stat_read(stat_writeback), wb0);
    EXPECT_EQ(global_stat_read(stat_written), written0 + 3);
    EXPECT_EQ(device() - dev0, (device_counts{-1, 0, 1, 3})) << "p[1] dirtied again meanwhile";
    EXPECT_FALSE(mapping_has_tag(&m, page_tag_writeback));
    at = 0;
    ASSERT_EQ(page_cache_find_tagged_batch(&m, &at, page_tag_dirty, 4, tagged), 1u);
    EXPECT_EQ(tagged[0], p[1]);
    page_ref_drop(tagged[0]);
    for (page_record* q : p) {
        EXPECT_FALSE(page_flag_test(q, pg_writeback));
        remove(q);
    }
    EXPECT_EQ(dirty(), d0 - 2);
}

// One end of write-back for pages of two files, mixed: each file's pages lose their tag under
// their own tree, and every page is counted once.
TEST_F(dirty_accounting_test, a_run_of_two_files_pages_ends_each_under_its_own_file) {
    file_mapping_record other{};
    file_mapping_init(&other, nullptr, alloc_kernel, nullptr);
    other.backing_device = &default_backing_device;
    page_record* q = pages_alloc(alloc_kernel, 0);
    ASSERT_EQ(page_cache_insert(q, &other, 9, alloc_kernel), 0);
    page_ref_drop(q);
    page_record* p[4] = {add(4), add(5), q, add(6)};
    for (page_record* r : p) {
        page_lock(r);
        page_writeback_begin(r);
        page_unlock_and_wake(r);
    }
    long wb0 = global_stat_read(stat_writeback), written0 = global_stat_read(stat_written);
    page_writeback_finish_run(p, 4);
    EXPECT_EQ(global_stat_read(stat_writeback), wb0 - 4);
    EXPECT_EQ(global_stat_read(stat_written), written0 + 4);
    EXPECT_FALSE(mapping_has_tag(&m, page_tag_writeback));
    EXPECT_FALSE(mapping_has_tag(&other, page_tag_writeback));
    for (page_record* r : p)
        EXPECT_FALSE(page_flag_test(r, pg_writeback));
    remove(p[0]);
    remove(p[1]);
    remove(p[3]);
    remove(q);
}

TEST_F(dirty_accounting_test, cancelled_and_dropped_dirty_pages_leave_the_count) {
    long d0 = dirty();
    page_record* a = add(1);
    page_record* b = add(2);
    page_mark_dirty(a);
    page_mark_dirty(b);
    EXPECT_EQ(dirty(), d0 + 2);
    page_dirty_cancel(a, page_size);
    EXPECT_EQ(dirty(), d0 + 1);
    remove(a);
    remove(b);  // still dirty: the cache lets go of a page nobody will write
    EXPECT_EQ(dirty(), d0);
}

TEST_F(dirty_accounting_test, memory_only_mappings_are_not_counted) {
    m.backing_device = &noop_backing_device;
    u32 caps = noop_backing_device.capabilities;
    noop_backing_device.capabilities = backing_cap_no_accounting | backing_cap_no_writeback;  // as at start-up
    long d0 = dirty();
    page_record* p = add(1);
    page_mark_dirty(p);
    EXPECT_EQ(dirty(), d0);
    remove(p);
    EXPECT_EQ(dirty(), d0);
    noop_backing_device.capabilities = caps;
}

}  // namespace
}  // namespace kern
