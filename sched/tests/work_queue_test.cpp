// Work-queue limits: max active is clamped into 1..512 (the same for unbound queues on four
// CPUs), and a fresh item names no CPU and nothing pending.
#include <gtest/gtest.h>

#include "sched/work_queue.h"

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

}  // namespace
}  // namespace kern
