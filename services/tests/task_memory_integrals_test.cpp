// The memory integrals: pages weighted by CPU time since the last update, a fork's fresh start
// and the exit's last update.
#include <gtest/gtest.h>

#include "core/tests/process_fixture.h"
#include "memory/space/address_space.h"
#include "services/task_stats.h"

namespace kern {
namespace {

class integrals_test : public process_test {
protected:
    void SetUp() override {
        process_test::SetUp();
        initial_id_namespace.reaper = self;
        self->own_address_space = self->active_address_space = address_space_alloc();
        ASSERT_NE(self->own_address_space, nullptr);
    }
    void TearDown() override {
        initial_id_namespace.reaper = nullptr;
        process_test::TearDown();
    }
};

TEST_F(integrals_test, pages_are_weighted_by_the_cpu_time_since_the_last_update) {
    task_record* c = fork_from(self);
    address_space_record* space = c->own_address_space;
    ASSERT_NE(space, nullptr);
    s32 saved_resident[2] = {space->resident[resident_file], space->resident[resident_anon]};
    u32 saved_total = space->total_pages;
    space->resident[resident_file] = 3;
    space->resident[resident_anon] = 2;
    space->total_pages = 10;
    struct step {
        u32 user, system;   // ticks used so far
        u64 rss, vm;        // page-microseconds after the update
    } steps[] = {
        {5, 2, 7 * 10000ull * 5, 7 * 10000ull * 10},
        {5, 2, 7 * 10000ull * 5, 7 * 10000ull * 10},   // no time used: nothing added
        {6, 2, 8 * 10000ull * 5, 8 * 10000ull * 10},
    };
    for (const step& s : steps) {
        c->user_time = s.user;
        c->system_time = s.system;
        task_memory_integrals_update(c);
        EXPECT_EQ(c->memory_integral_rss, s.rss) << s.user;
        EXPECT_EQ(c->memory_integral_vm, s.vm) << s.user;
        EXPECT_EQ(c->memory_integral_tick, s.user + s.system);
    }
    // A child starts from nothing, whatever its parent had: its first update counts only its
    // own time.
    task_record* g = fork_from(c);
    EXPECT_EQ(g->memory_integral_rss, 0u);
    EXPECT_EQ(g->memory_integral_vm, 0u);
    EXPECT_EQ(g->memory_integral_tick, 0u);
    g->user_time = 1;
    task_memory_integrals_update(g);
    EXPECT_EQ(g->memory_integral_tick, 1u);
    EXPECT_LE(g->memory_integral_vm, 10000ull * g->own_address_space->total_pages);
    // Without an address space there is nothing to weigh.
    task_record kernel_thread{};
    kernel_thread.user_time = 9;
    task_memory_integrals_update(&kernel_thread);
    EXPECT_EQ(kernel_thread.memory_integral_tick, 0u);
    EXPECT_EQ(kernel_thread.memory_integral_vm, 0u);
    // Exit makes the last update while the space is still there.
    c->user_time = 10;
    space->resident[resident_file] = saved_resident[0];
    space->resident[resident_anon] = saved_resident[1];
    u64 rss_before = c->memory_integral_rss;
    s32 resident = saved_resident[0] + saved_resident[1];
    space->total_pages = saved_total;
    s32 child = pid(c), grandchild = pid(g);
    exit_as(g, 0);
    exit_as(c, 0);
    EXPECT_EQ(c->memory_integral_tick, 12u);
    EXPECT_EQ(c->memory_integral_rss, rss_before + 4 * 10000ull * u64(resident));
    for (s32 p : {child, grandchild}) EXPECT_EQ(wait4_call(p, reinterpret_cast<u32*>(user_good), wait_no_hang, nullptr), p);
    last_switch(g);
    last_switch(c);
}

}  // namespace
}  // namespace kern
