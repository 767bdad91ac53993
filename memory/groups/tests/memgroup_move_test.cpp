// Charges moving with a task: pages its space maps go to a target group that asks for them
// (an anonymous page mapped by three spaces stays, one mapped by two goes), nothing moves for
// a target that does not ask, and a target that cannot hold the precharge refuses the attach.
#include "memory/groups/tests/memgroup_fixture.h"

#include "memory/space/fault.h"
#include "memory/space/mmap.h"
#include "memory/space/pagetable.h"

namespace kern {
namespace {

constexpr uptr base = 0x20000000;
constexpr u32 count = 8;

class memgroup_move_test : public memgroup_test {
protected:
    address_space_record* space = nullptr;
    task_record* t = nullptr;
    void SetUp() override {
        memgroup_test::SetUp();
        ASSERT_EQ(zero_page_init(), 0);
        ASSERT_EQ(mkdir("a"), 0);
        ASSERT_EQ(mkdir("b"), 0);
        t = task_in("a");
        space = address_space_alloc();
        ASSERT_NE(space, nullptr);
        space->owner = t;
        t->own_address_space = space;
        ASSERT_EQ(region_map_core(space, nullptr, base, count * user_page, rf_read | rf_write,
                                  map_private | map_anonymous | map_fixed, 0),
                  long(base));
        for (u32 i = 0; i < count; i++) {
            uptr a = base + i * user_page;
            ASSERT_EQ(fault_entry(space, region_find(space, a), a, fault_flag_write) & fault_error_set, 0u);
        }
        drain_stocks();
    }
    void TearDown() override {
        for (u32 i = 0; i < count; i++) page_at(i)->map_count = 0;
        region_unmap(space, base, count * user_page);
        t->own_address_space = nullptr;
        address_space_put(space);
        drain_stocks();
        memgroup_test::TearDown();
    }
    page_record* page_at(u32 i) { return pfn_to_page(u32(walk(base + i * user_page) >> 12)); }
    u64 walk(uptr a) {
        u64* pte = pagetable_entry_find(space, a);
        return pte ? pte_read(pte) & pte_frame_mask : 0;
    }
};

TEST_F(memgroup_move_test, a_task_takes_its_pages_along_but_for_one_mapped_three_times) {
    EXPECT_EQ(memgroup_stat_read(mg("a"), mgs_anon), s64(count));
    EXPECT_EQ(usage("a"), count * page_size);
    page_record* thrice = page_at(0);
    page_record* twice = page_at(1);
    thrice->map_count = 2;
    twice->map_count = 1;
    ASSERT_EQ(echo("b/mem.move_charges", "1"), 0);
    ASSERT_EQ(attach("b", t), 0);
    drain_stocks();
    EXPECT_EQ(rec(thrice)->group, mg("a"));
    EXPECT_EQ(rec(twice)->group, mg("b"));
    EXPECT_EQ(memgroup_stat_read(mg("a"), mgs_anon), 1);
    EXPECT_EQ(memgroup_stat_read(mg("b"), mgs_anon), s64(count - 1));
    EXPECT_EQ(usage("a"), page_size);
    EXPECT_EQ(usage("b"), (count - 1) * page_size);
    EXPECT_EQ(memgroup_move.to, nullptr);
    EXPECT_EQ(memgroup_moving_count, 0);
    ASSERT_EQ(attach("a", t), 0);  // b does not move charges back: a moves nothing either
    drain_stocks();
    EXPECT_EQ(usage("b"), (count - 1) * page_size);
}

TEST_F(memgroup_move_test, a_target_without_room_for_the_precharge_refuses_the_task) {
    ASSERT_EQ(echo("b/mem.move_charges", "3"), 0);
    ASSERT_EQ(echo("b/mem.limit", "16k"), 0);
    EXPECT_EQ(attach("b", t), -enomem);
    drain_stocks();
    EXPECT_EQ(memgroup_of_task(t), mg("a"));
    EXPECT_EQ(usage("a"), count * page_size);
    EXPECT_EQ(usage("b"), 0u);
    EXPECT_EQ(memgroup_stat_read(mg("a"), mgs_anon), s64(count));
    EXPECT_EQ(memgroup_move.to, nullptr);
    EXPECT_EQ(memgroup_moving_count, 0);
    // Without a setting the task moves and its charges stay.
    ASSERT_EQ(echo("b/mem.move_charges", "0"), 0);
    EXPECT_EQ(attach("b", t), 0);
    EXPECT_EQ(usage("a"), count * page_size);
}

}  // namespace
}  // namespace kern
