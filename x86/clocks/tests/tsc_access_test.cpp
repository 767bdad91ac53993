// The per-task time-stamp-counter access mode: the thread's flag and this CPU's CR4.TSD change
// together, with preemption off, so no task switch can come between them.
#include <gtest/gtest.h>

#include <vector>

#include "base/host/hw_fake.h"
#include "base/preempt.h"
#include "x86/task/task_arch.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

std::vector<s32> preempt_at_cr4_write;
void note_cr_write(int n, u32) {
    if (n == 4) preempt_at_cr4_write.push_back(preempt_count() & preempt_mask);
}

TEST(TscAccess, mode_changes_write_cr4_with_preemption_off) {
    hw_fake_reset();
    hw_fake().cr_writer = note_cr_write;
    preempt_at_cr4_write.clear();
    thread_record* t = current_thread();
    thread_flag_clear(t, tif_notsc);
    EXPECT_EQ(tsc_access_mode_change(2), 0);
    EXPECT_TRUE(thread_flag_test(t, tif_notsc));
    EXPECT_EQ(hw_fake().cr[4] & 4, 4u);
    EXPECT_EQ(tsc_access_mode_change(1), 0);
    EXPECT_FALSE(thread_flag_test(t, tif_notsc));
    EXPECT_EQ(hw_fake().cr[4] & 4, 0u);
    tsc_access_disable_current();
    EXPECT_EQ(tsc_access_mode_change(3), -einval);
    EXPECT_EQ(preempt_at_cr4_write, (std::vector<s32>{1, 1, 1}));
    EXPECT_EQ(preempt_count() & preempt_mask, 0);
    thread_flag_clear(t, tif_notsc);
    hw_fake_reset();
}

}  // namespace
}  // namespace kern
