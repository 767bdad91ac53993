// Single and branch stepping: the trap flag forced by stepping is taken back at the end, the
// program's own survives, and branch stepping owns DEBUGCTL bit 1 exactly while it is on.
#include <gtest/gtest.h>

#include "base/host/hw_fake.h"
#include "core/process/task_record.h"
#include "x86/entry/register_frame.h"
#include "x86/task/task_arch.h"
#include "x86/task/tls.h"

namespace kern {
namespace {

TEST(Step, ForcedTrapFlagIsTakenBackAndTheProgramsOwnSurvives) {
    hw_fake_reset();
    // The traced task's stack, with its user frame near the top: not the one running.
    struct alignas(8192) stack_block { u8 bytes[8192]; };
    static stack_block traced;
    {
        task_record t = {};
        t.stack = reinterpret_cast<thread_record*>(&traced);
        register_frame* f = task_user_frame(&t);
        *f = {};
        f->cs = 0x73;
        f->flags = 0x202;
        single_step_enable(&t);
        EXPECT_TRUE(f->flags & eflags_tf);
        EXPECT_TRUE(thread_flag_test(t.stack, tif_single_step));
        EXPECT_TRUE(thread_flag_test(t.stack, tif_forced_tf));
        single_step_disable(&t);
        EXPECT_FALSE(f->flags & eflags_tf);
        EXPECT_FALSE(thread_flag_test(t.stack, tif_single_step));

        f->flags = 0x302;  // the program traces itself
        single_step_enable(&t);
        EXPECT_FALSE(thread_flag_test(t.stack, tif_forced_tf));
        single_step_disable(&t);
        EXPECT_TRUE(f->flags & eflags_tf);

        f->flags = 0x202;
        branch_step_enable(&t);
        EXPECT_EQ(hw_fake().msr[msr_debugctl] & 2, 2u);
        EXPECT_TRUE(thread_flag_test(t.stack, tif_debugctl_btf));
        single_step_enable(&t);  // plain stepping ends the branch stepping
        EXPECT_EQ(hw_fake().msr[msr_debugctl] & 2, 0u);
        branch_step_enable(&t);
        single_step_disable(&t);
        EXPECT_EQ(hw_fake().msr[msr_debugctl] & 2, 0u);
        EXPECT_FALSE(thread_flag_test(t.stack, tif_debugctl_btf));
        EXPECT_FALSE(f->flags & eflags_tf);
    }
}

TEST(Step, LinearAddressOfTheIp) {
    task_record t = {};
    register_frame f = {};
    f.ip = 0x12345;
    f.cs = 0x73;
    EXPECT_EQ(ip_to_linear_address(&t, &f), 0x12345u);
    f.flags = 0x20000;  // virtual-8086: segment times 16
    f.cs = 0x1000;
    EXPECT_EQ(ip_to_linear_address(&t, &f), 0x10000u + 0x2345u);
    f.flags = 0;
    f.cs = 0x7;  // an LDT selector of a task without a table
    EXPECT_EQ(ip_to_linear_address(&t, &f), ~uptr(0));
}

}  // namespace
}  // namespace kern
