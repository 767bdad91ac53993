// Work-queue limits: max active is clamped into 1..512 (the same for unbound queues on four
// CPUs), and a fresh item names no CPU and nothing pending; the idle rule of the pools.
#include <gtest/gtest.h>

#include "sched/work/work_internal.h"
#include "sched/work/work_queue.h"

namespace kern {
namespace {

TEST(work_queue, max_active_clamp_and_fresh_item) {
    struct {
        s32 value;
        u32 flags;
        s32 want;
    } cases[] = {
        {1, 0, 1}, {256, 0, 256}, {512, 0, 512}, {1000, 0, 512}, {0, 0, 1}, {-5, 0, 1}, {600, wq_unbound, 512},
    };
    for (auto& c : cases) EXPECT_EQ(work_max_active_clamp(c.value, c.flags, "test"), c.want) << c.value;
    work_item w;
    work_item_init(&w, nullptr);
    EXPECT_EQ(w.data, 0x500u);
    EXPECT_TRUE(list_empty(&w.entry));
}

// Too many idle workers: more than 2 idle and 4 busy or fewer per idle one beyond those 2; an
// active manager counts as idle.
TEST(work_pool, idle_rule) {
    struct {
        s32 workers, idle;
        bool manager;
        bool want;
    } cases[] = {
        {7, 3, false, true},   // 3 idle, 4 busy: (3 - 2) x 4 >= 4
        {8, 3, false, false},  // 3 idle, 5 busy
        {2, 2, false, false},  // never below 2 idle
        {3, 3, false, true},
        {3, 2, true, true},    // the manager makes 3 idle
        {8, 2, true, false},   // 3 idle with the manager, 5 busy
        {10, 4, false, true},  // 4 idle, 6 busy: 8 >= 6
        {13, 4, false, false}, // 4 idle, 9 busy
    };
    for (auto& c : cases) {
        work_pool_record p{};
        p.nr_workers = c.workers;
        p.nr_idle = c.idle;
        p.flags = c.manager ? pool_manager_active : 0;
        EXPECT_EQ(work_pool_too_many_idle(&p), c.want) << c.workers << " " << c.idle << " " << c.manager;
    }
}

}  // namespace
}  // namespace kern
