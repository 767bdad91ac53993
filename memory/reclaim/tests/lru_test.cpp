// The LRU lists on a fake node: batching, access ageing, deactivation and removal at free.
#include <gtest/gtest.h>

#include <vector>

#include "base/preempt.h"
#include "memory/host/testing/fake_node.h"
#include "memory/reclaim/lru.h"

namespace kern {
namespace {

class lru_test : public fake_node_test {
protected:
    void TearDown() override {
        lru_drain_this_cpu();
        fake_node_test::TearDown();
    }
    zone_record* normal() { return &memory_node.zones[zone_normal]; }
    page_record* fresh_page() {
        page_record* p = pages_alloc(0, 0);
        EXPECT_NE(p, nullptr);
        return p;
    }
    // A file page on the inactive list, with only the caller's reference.
    page_record* listed_page(int list = lru_inactive_file) {
        page_record* p = fresh_page();
        lru_add_deferred(p, list);
        lru_drain_this_cpu();
        return p;
    }
    u32 list_length(int list) {
        u32 n = 0;
        for (list_node* l = normal()->lru[list].next; l != &normal()->lru[list]; l = l->next) n++;
        return n;
    }
    page_record* first(int list) { return reinterpret_cast<page_record*>(reinterpret_cast<char*>(normal()->lru[list].next) - offsetof(page_record, link)); }
    page_record* last(int list) { return reinterpret_cast<page_record*>(reinterpret_cast<char*>(normal()->lru[list].prev) - offsetof(page_record, link)); }
    s32 stat(int list) { return normal()->stats[stat_lru_first + list]; }
};

TEST_F(lru_test, add_batch_flushes_at_the_fourteenth_page) {
    std::vector<page_record*> pages;
    for (int i = 0; i < 13; i++) {
        pages.push_back(fresh_page());
        lru_add_deferred(pages.back(), lru_inactive_file);
    }
    EXPECT_EQ(list_length(lru_inactive_file), 0u);
    EXPECT_EQ(page_ref_count(pages[0]), 2u);  // the batch's reference
    pages.push_back(fresh_page());
    lru_add_deferred(pages.back(), lru_inactive_file);
    EXPECT_EQ(list_length(lru_inactive_file), 14u);
    EXPECT_EQ(stat(lru_inactive_file), 14);
    for (page_record* p : pages) {
        EXPECT_TRUE(page_flag_test(p, pg_lru));
        EXPECT_EQ(page_ref_count(p), 1u);
    }
    // The last reference takes each page off its list before it is freed.
    for (page_record* p : pages) page_ref_drop(p);
    EXPECT_EQ(list_length(lru_inactive_file), 0u);
    EXPECT_EQ(stat(lru_inactive_file), 0);
    EXPECT_EQ(page_allocator_check(), "");
}

// The batches are kept with preemption off only: an interrupt that drained them could land in
// the middle of this CPU's own append or move and put pages on their lists twice. Such a drain
// stops the system where it was asked for, before it touches the batch.
TEST_F(lru_test, batches_are_not_drained_from_an_interrupt) {
    page_record* p = fresh_page();
    lru_add_deferred(p, lru_inactive_file);
    EXPECT_DEATH(
        {
            preempt_add(hardirq_unit);
            lru_drain_this_cpu();
        },
        "assertion failed");
    EXPECT_EQ(list_length(lru_inactive_file), 0u);
    EXPECT_EQ(page_ref_count(p), 2u);
    lru_drain_this_cpu();
    EXPECT_EQ(list_length(lru_inactive_file), 1u);
    page_ref_drop(p);
}

TEST_F(lru_test, second_access_activates_an_inactive_page) {
    page_record* p = listed_page();
    page_record_access(p);
    EXPECT_TRUE(page_flag_test(p, pg_referenced));
    lru_drain_this_cpu();
    EXPECT_FALSE(page_flag_test(p, pg_active));
    u64 before = memory_event_sum(ev_activated);
    page_record_access(p);
    EXPECT_FALSE(page_flag_test(p, pg_referenced));
    lru_drain_this_cpu();
    EXPECT_TRUE(page_flag_test(p, pg_active));
    EXPECT_EQ(list_length(lru_active_file), 1u);
    EXPECT_EQ(stat(lru_inactive_file), 0);
    EXPECT_EQ(memory_event_sum(ev_activated), before + 1);
    // On an active page an access only sets the mark.
    page_record_access(p);
    EXPECT_TRUE(page_flag_test(p, pg_referenced));
    page_ref_drop(p);
    EXPECT_EQ(stat(lru_active_file), 0);
}

TEST_F(lru_test, deactivation_puts_clean_pages_at_the_tail_and_marks_dirty_ones) {
    page_record* other = listed_page();
    page_record* clean = listed_page(lru_active_file);
    page_record* dirty = listed_page(lru_active_file);
    page_flag_set(dirty, pg_dirty);
    u64 rotated = memory_event_sum(ev_rotated);
    u64 deactivated = memory_event_sum(ev_deactivated);
    page_deactivate(clean);
    page_deactivate(dirty);
    lru_drain_this_cpu();
    EXPECT_EQ(list_length(lru_active_file), 0u);
    EXPECT_EQ(list_length(lru_inactive_file), 3u);
    EXPECT_EQ(last(lru_inactive_file), clean);
    EXPECT_EQ(first(lru_inactive_file), dirty);
    EXPECT_TRUE(page_flag_test(dirty, pg_reclaim));
    EXPECT_FALSE(page_flag_test(clean, pg_reclaim));
    EXPECT_EQ(memory_event_sum(ev_rotated), rotated + 1);
    EXPECT_EQ(memory_event_sum(ev_deactivated), deactivated + 2);
    // The end of write-back brings the dirty one to the tail once it is clean.
    page_flag_clear(dirty, pg_dirty);
    page_rotate_reclaimable(dirty);
    lru_drain_this_cpu();
    EXPECT_EQ(last(lru_inactive_file), dirty);
    page_flag_clear(dirty, pg_reclaim);
    for (page_record* p : {other, clean, dirty}) page_ref_drop(p);
}

TEST_F(lru_test, deactivation_skips_unreferenced_unevictable_and_mapped_pages) {
    page_record* mapped = listed_page(lru_active_file);
    mapped->map_count = 0;
    page_deactivate(mapped);
    page_record* locked = fresh_page();
    lru_add_unevictable(locked);
    EXPECT_EQ(stat(lru_unevictable), 1);
    page_deactivate(locked);
    EXPECT_EQ(page_ref_count(locked), 1u);
    lru_drain_this_cpu();
    EXPECT_TRUE(page_flag_test(mapped, pg_active));
    mapped->map_count = -1;
    // Once evictable again (nothing locks it), the recheck moves it to its own list.
    unevictable_pages_recheck(&locked, 1);
    EXPECT_EQ(stat(lru_unevictable), 0);
    EXPECT_EQ(stat(lru_inactive_file), 1);
    page_ref_drop(mapped);
    page_ref_drop(locked);
    EXPECT_EQ(page_allocator_check(), "");
}

}  // namespace
}  // namespace kern
