// Page-list reclaim and one zone pass on a fake node, with a mapping whose write-page
// operation records the pages it is given: clean pages leave the cache, direct reclaim never
// writes, the reclaim thread writes dirty pages only the cache holds, and busy pages stay.
#include <gtest/gtest.h>

#include <vector>

#include "base/host/testing/setting_text.h"
#include "core/process/task_record.h"
#include "memory/cache/page_cache.h"
#include "memory/host/testing/fake_node.h"
#include "memory/reclaim/lru.h"
#include "memory/reclaim/reclaim.h"
#include "sched/rcu/rcu.h"

namespace kern {
namespace {

std::vector<page_record*> written;
std::vector<u32> written_flags;

int recording_write_page(page_record* page, writeout_request* wbc) {
    written.push_back(page);
    written_flags.push_back(wbc->flags);
    page_writeback_begin(page);
    page_unlock_and_wake(page);
    return 0;
}

const file_mapping_operation_table recording_ops = {.write_page = recording_write_page};

class page_list_reclaim_test : public fake_slab_test {
protected:
    file_mapping_record m{};
    task_record task{};
    task_record* saved = nullptr;
    void SetUp() override {
        fake_slab_test::SetUp();
        file_mapping_init(&m, nullptr, alloc_kernel, &recording_ops);
        written.clear();
        written_flags.clear();
        saved = this_cpu(running_task);
        this_cpu(running_task) = &task;
    }
    void TearDown() override {
        this_cpu(running_task) = saved;
        lru_drain_this_cpu();
        radix_preload_drain();
        rcu_callbacks_run();
    }
    zone_record* zone_of(page_record* p) { return page_zone(p); }
    long list_stat(zone_record* z, int list) { return zone_stat_read(z, int(stat_lru_first) + list); }
    // A cached page on the inactive file list, held only by the cache.
    page_record* cached(u32 index, bool dirty = false) {
        page_record* p = pages_alloc(alloc_kernel, 0);
        EXPECT_EQ(page_cache_insert_lru(p, &m, index, alloc_kernel), 0);
        if (dirty) page_flag_set(p, pg_dirty);
        page_unlock_and_wake(p);
        page_ref_drop(p);
        lru_drain_this_cpu();
        return p;
    }
    // Isolates the inactive file list of the page's zone.
    u32 isolate(zone_record* z, list_node* out, reclaim_control* rc) {
        u32 scanned = 0;
        u32 irq = spinlock_acquire_irqsave(&z->lru_lock);
        u32 n = lru_isolate_batch(32, z, out, &scanned, rc, isolate_inactive, false, true);
        spinlock_release_irqrestore(&z->lru_lock, irq);
        return n;
    }
    reclaim_control control(bool may_write = true) {
        reclaim_control rc{};
        rc.to_reclaim = 32;
        rc.alloc_flags = alloc_kernel;
        rc.may_write = may_write;
        rc.may_unmap = 1;
        rc.mode = reclaim_mode_single | reclaim_mode_async;
        return rc;
    }
    void put_back(list_node* list) {
        while (!list_empty(list)) {
            page_record* p = reinterpret_cast<page_record*>(reinterpret_cast<char*>(list->next) - offsetof(page_record, link));
            list_del(&p->link);
            lru_putback_page(p);
        }
        lru_drain_this_cpu();
    }
};

TEST_F(page_list_reclaim_test, clean_pages_leave_the_cache_and_busy_ones_stay) {
    page_record* clean = cached(1);
    page_record* held = cached(2);
    page_ref_get(held);  // someone reads it
    zone_record* z = zone_of(clean);
    long free_before = zone_stat_read(z, stat_free_pages);
    reclaim_control rc = control();
    list_node list;
    list_init(&list);
    ASSERT_EQ(isolate(z, &list, &rc), 2u);
    u32 dirty = 0, wb = 0;
    EXPECT_EQ(page_list_reclaim(&list, z, &rc, 12, &dirty, &wb), 1u);
    EXPECT_EQ(page_cache_find(&m, 1), nullptr);
    EXPECT_EQ(m.page_count, 1u);
    ASSERT_FALSE(list_empty(&list));
    EXPECT_EQ(list.next, &held->link);
    EXPECT_FALSE(page_flag_test(held, pg_locked));
    put_back(&list);
    EXPECT_TRUE(page_flag_test(held, pg_lru));
    EXPECT_GE(zone_stat_read(z, stat_free_pages), free_before + 1);
    page_ref_drop(held);
    page_lock(held);
    page_cache_delete(held);
    page_unlock_and_wake(held);
    EXPECT_EQ(page_allocator_check(), "");
}

TEST_F(page_list_reclaim_test, direct_reclaim_marks_dirty_pages_and_never_writes) {
    page_record* p = cached(3, true);
    zone_record* z = zone_of(p);
    long marked = zone_stat_read(z, stat_immediate_reclaim);
    reclaim_control rc = control();
    list_node list;
    list_init(&list);
    ASSERT_EQ(isolate(z, &list, &rc), 1u);
    u32 dirty = 0, wb = 0;
    EXPECT_EQ(page_list_reclaim(&list, z, &rc, 0, &dirty, &wb), 0u);
    EXPECT_EQ(dirty, 1u);
    EXPECT_TRUE(written.empty());
    EXPECT_TRUE(page_flag_test(p, pg_reclaim));
    EXPECT_EQ(zone_stat_read(z, stat_immediate_reclaim), marked + 1);
    put_back(&list);
    page_flag_clear(p, pg_reclaim);
    page_flag_clear(p, pg_dirty);
}

// The reclaim thread writes a dirty page only the cache holds; one with a third reference is
// skipped as congested, and a batch of nothing but such pages marks the zone congested.
TEST_F(page_list_reclaim_test, reclaim_thread_writes_pages_only_the_cache_holds) {
    struct row {
        bool extra_ref;
        bool may_write;
        int priority;
        bool written;
        bool congested;
    } rows[] = {
        {false, true, 0, true, false},
        {true, true, 0, false, true},     // count 3: someone else may be using it
        {false, false, 0, false, false},  // the caller may not write
        {false, true, 10, false, false},  // too early a priority to write
    };
    task.task_flags |= task_flag_reclaimer;
    u32 index = 10;
    for (const row& r : rows) {
        SCOPED_TRACE(index);
        written.clear();
        page_record* p = cached(index++, true);
        if (r.extra_ref) page_ref_get(p);
        zone_record* z = zone_of(p);
        __atomic_fetch_and(&z->flags, ~zone_flag_congested, __ATOMIC_RELAXED);
        long by_reclaim = zone_stat_read(z, stat_written_by_reclaim);
        reclaim_control rc = control(r.may_write);
        list_node list;
        list_init(&list);
        ASSERT_EQ(isolate(z, &list, &rc), 1u);
        u32 dirty = 0, wb = 0;
        EXPECT_EQ(page_list_reclaim(&list, z, &rc, r.priority, &dirty, &wb), 0u);
        EXPECT_EQ(!written.empty(), r.written);
        EXPECT_EQ(bool(z->flags & zone_flag_congested), r.congested);
        if (r.written) {
            EXPECT_EQ(written_flags[0] & writeout_flag_for_reclaim, writeout_flag_for_reclaim);
            EXPECT_EQ(zone_stat_read(z, stat_written_by_reclaim), by_reclaim + 1);
            EXPECT_FALSE(page_flag_test(p, pg_dirty));
            EXPECT_TRUE(page_flag_test(p, pg_reclaim));  // rotates to the tail when written
            page_writeback_finish(p);
        }
        put_back(&list);
        page_flag_clear(p, pg_dirty);
        page_flag_clear(p, pg_reclaim);
        page_lock(p);
        page_cache_delete(p);
        page_unlock_and_wake(p);
        if (r.extra_ref) page_ref_drop(p);
    }
    EXPECT_EQ(page_allocator_check(), "");
    task.task_flags &= ~task_flag_reclaimer;
}

TEST_F(page_list_reclaim_test, isolation_refuses_unevictable_and_dying_pages) {
    page_record* p = cached(20);
    page_flag_set(p, pg_unevictable);
    EXPECT_EQ(lru_isolate_check(p, isolate_inactive, true), -einval);
    page_flag_clear(p, pg_unevictable);
    EXPECT_EQ(lru_isolate_check(p, isolate_active, true), -einval);
    EXPECT_EQ(lru_isolate_check(p, isolate_inactive, false), -einval);
    page_flag_set(p, pg_dirty);
    EXPECT_EQ(lru_isolate_check(p, isolate_inactive | isolate_clean, true), -ebusy);
    page_flag_clear(p, pg_dirty);
    u32 count = p->ref_count;
    p->ref_count = 0;  // being freed
    EXPECT_EQ(lru_isolate_check(p, isolate_inactive, true), -ebusy);
    p->ref_count = count;
    EXPECT_TRUE(page_flag_test(p, pg_lru));
}

// Pages of a file that is locked in memory go to the unevictable list when reclaim meets them;
// once the file is unlocked the recheck brings them back to their own list, except one that a
// mapping still keeps locked. The retired rescan tunable takes a number and keeps 0.
TEST_F(page_list_reclaim_test, unevictable_pages_go_aside_and_the_recheck_brings_them_back) {
    page_record* a = cached(30);
    page_record* b = cached(31);
    zone_record* z = zone_of(a);
    long inactive = list_stat(z, lru_inactive_file);
    m.flags |= mapping_flag_unevictable;
    u64 culled = memory_event_sum(ev_unevictable_culled);
    reclaim_control rc = control();
    list_node list;
    list_init(&list);
    ASSERT_EQ(isolate(z, &list, &rc), 2u);
    u32 dirty = 0, wb = 0;
    EXPECT_EQ(page_list_reclaim(&list, z, &rc, 0, &dirty, &wb), 0u);
    EXPECT_TRUE(list_empty(&list)) << "both put back at once";
    for (page_record* p : {a, b}) EXPECT_TRUE(page_flag_test(p, pg_unevictable));
    EXPECT_EQ(list_stat(z, lru_unevictable), 2);
    EXPECT_EQ(memory_event_sum(ev_unevictable_culled), culled + 2);
    EXPECT_EQ(m.page_count, 2u);

    m.flags &= ~mapping_flag_unevictable;
    page_flag_set(b, pg_mlocked);
    u64 rescued = memory_event_sum(ev_unevictable_rescued);
    u64 rechecked = memory_event_sum(ev_unevictable_scanned);
    page_record* pages[] = {a, b};
    unevictable_pages_recheck(pages, 2);
    EXPECT_FALSE(page_flag_test(a, pg_unevictable));
    EXPECT_TRUE(page_flag_test(b, pg_unevictable));
    EXPECT_EQ(list_stat(z, lru_unevictable), 1);
    EXPECT_EQ(list_stat(z, lru_inactive_file), inactive - 1);
    EXPECT_EQ(memory_event_sum(ev_unevictable_rescued), rescued + 1);
    EXPECT_EQ(memory_event_sum(ev_unevictable_scanned), rechecked + 2) << "every page looked at counts";
    // The evictable one is reclaimable again.
    ASSERT_EQ(isolate(z, &list, &rc), 1u);
    EXPECT_EQ(list.next, &a->link);
    EXPECT_EQ(page_list_reclaim(&list, z, &rc, 0, &dirty, &wb), 1u);

    page_flag_clear(b, pg_mlocked);
    unevictable_pages_recheck(&b, 1);
    EXPECT_EQ(list_stat(z, lru_unevictable), 0);
    EXPECT_EQ(list_stat(z, lru_inactive_file), inactive - 1);

    EXPECT_EQ(setting_write_text(&unevictable_scan_setting_entry, "1"), 0);
    EXPECT_EQ(setting_read_text(&unevictable_scan_setting_entry), "0\n");
    EXPECT_EQ(setting_write_text(&unevictable_scan_setting_entry, "128x"), -einval);
    EXPECT_EQ(setting_read_text(&unevictable_scan_setting_entry), "0\n");
}

// A whole pass: scan counts come from list sizes and priority, so a zone of a few pages gives
// nothing at priority 12 and everything at priority 0.
TEST_F(page_list_reclaim_test, zone_pass_scans_by_priority) {
    for (u32 i = 0; i < 40; i++) cached(100 + i);
    page_record* first = page_cache_find(&m, 100);
    ASSERT_NE(first, nullptr);
    zone_record* z = zone_of(first);
    page_ref_drop(first);
    reclaim_control rc = control();
    rc.to_reclaim = ~0u;
    lru_shrink_zone(z, &rc, 12);
    EXPECT_EQ(rc.reclaimed, 0u);
    EXPECT_EQ(m.page_count, 40u);
    lru_shrink_zone(z, &rc, 0);
    EXPECT_EQ(rc.reclaimed, 40u);
    EXPECT_EQ(m.page_count, 0u);
    EXPECT_EQ(lru_list_size(z, lru_inactive_file), 0);
    EXPECT_EQ(page_allocator_check(), "");
}

// The reclaim thread asked for an order-3 block that cannot be made (every free frame stands
// alone, the cached pages are all in use) gives up on the order once a whole round of
// priorities freed less than a batch, and balances the node for single pages instead.
TEST_F(page_list_reclaim_test, node_balance_falls_back_from_order_3) {
    std::vector<page_record*> busy;
    for (u32 i = 0; i < 64; i++) {
        busy.push_back(cached(200 + i));
        page_ref_get(busy.back());  // someone reads it: reclaim keeps it
    }
    std::vector<page_record*> taken, kept;
    while (page_record* p = pages_alloc(alloc_high_priority | alloc_no_warn, 0)) taken.push_back(p);
    for (page_record* p : taken) {
        if (page_to_pfn(p) & 1)
            page_ref_drop(p);
        else
            kept.push_back(p);
    }
    percpu_lists_drain_all();
    for (zone_record& z : memory_node.zones) {
        if (!zone_populated(&z)) continue;
        ASSERT_TRUE(zone_mark_check(&z, 0, z.watermark[wmark_high], 0, 0)) << z.name;
        ASSERT_FALSE(zone_mark_check(&z, 3, z.watermark[wmark_min], 0, 0)) << z.name;
    }
    task.task_flags |= task_flag_reclaimer;
    int index = zone_count - 1;
    EXPECT_EQ(node_balance(3, &index), 0);
    task.task_flags &= ~task_flag_reclaimer;
    EXPECT_EQ(m.page_count, 64u) << "pages in use stay cached";
    for (page_record* p : kept) page_ref_drop(p);
    for (page_record* p : busy) page_ref_drop(p);
}

// Nothing to free: direct reclaim still answers 1 while a zone may yet give pages back, which
// keeps the allocator from the killer, and 0 once every zone is marked unreclaimable.
TEST_F(page_list_reclaim_test, direct_reclaim_reports_progress_until_every_zone_is_spent) {
    EXPECT_EQ(direct_reclaim(alloc_kernel, 0, &memory_node.zonelist), 1u);
    for (zone_record& z : memory_node.zones)
        if (zone_populated(&z)) z.all_unreclaimable = 1;
    EXPECT_EQ(direct_reclaim(alloc_kernel, 0, &memory_node.zonelist), 0u);
    for (zone_record& z : memory_node.zones) z.all_unreclaimable = 0;
}

}  // namespace
}  // namespace kern
