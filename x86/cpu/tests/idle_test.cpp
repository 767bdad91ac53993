// Idle routines: the halt routine's own flag test after clearing the polling bit, the choice of
// monitor/wait for C1, and the routine chosen from the command line.
#include <gtest/gtest.h>

#include <cstring>

#include "base/host/hw_fake.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/cpu/idle_loop.h"
#include "x86/task/thread.h"
#include "x86/clocks/tsc.h"

namespace kern {
namespace {

class IdleTest : public ::testing::Test {
protected:
    void SetUp() override {
        hw_fake_reset();
        current_thread()->status_word = ts_polling;
        irq_disable();
    }
    void TearDown() override {
        thread_flag_clear(current_thread(), tif_need_resched);
        current_thread()->status_word = 0;
        idle_override_mode = 0;
        irq_enable();
    }
};

TEST_F(IdleTest, HaltRoutineHaltsOnlyWhenNoRescheduleIsFlagged) {
    idle_by_halt();
    EXPECT_EQ(hw_fake().halts, 1u);
    EXPECT_TRUE(irqs_enabled());
    EXPECT_TRUE(current_thread()->status_word & ts_polling);
    // Flagged between the loop's test and the halt: the routine's own test sees it.
    irq_disable();
    thread_flag_set(current_thread(), tif_need_resched);
    idle_by_halt();
    EXPECT_EQ(hw_fake().halts, 1u);
    EXPECT_TRUE(irqs_enabled());
    // The C1E-aware routine returns at once, interrupts still off, when a reschedule waits.
    irq_disable();
    idle_by_halt_amd_c1e();
    EXPECT_FALSE(irqs_enabled());
}

// The interrupt-pending register is read until C1E shows once; each CPU moves to broadcast
// mode once.
TEST_F(IdleTest, C1eAwareHaltProbesUntilSeenAndMarksEachCpuOnce) {
    u64& pending = hw_fake().msr[0xc0010055u & 4095];
    amd_c1e_detected = 0;
    amd_c1e_cpu_mask = 0;
    tsc_marked_unstable = 0;
    idle_by_halt_amd_c1e();
    EXPECT_EQ(amd_c1e_detected, 0);
    EXPECT_EQ(hw_fake().halts, 1u);
    pending = 1u << 27;
    irq_disable();
    idle_by_halt_amd_c1e();
    EXPECT_EQ(amd_c1e_detected, 1);
    EXPECT_EQ(amd_c1e_cpu_mask, 1u);
    EXPECT_TRUE(tsc_marked_unstable);
    EXPECT_EQ(hw_fake().halts, 2u);
    EXPECT_TRUE(irqs_enabled());
    pending = 0;  // no longer probed: C1E stays known
    irq_disable();
    idle_by_halt_amd_c1e();
    EXPECT_EQ(amd_c1e_detected, 1);
    amd_c1e_cpu_forget(0);
    EXPECT_EQ(amd_c1e_cpu_mask, 0u);
    amd_c1e_detected = 0;
    tsc_marked_unstable = 0;
}

TEST_F(IdleTest, MwaitForC1DependsOnLeafFiveUnlessForced) {
    cpu_descriptor c = {};
    struct { s32 level; u32 ecx, edx, want; } cases[] = {
        {4, 1, 0xf0, 0}, {5, 0, 0, 1}, {5, 1, 0x20, 0x20}, {5, 1, 0x0f, 0},
    };
    for (auto& k : cases) {
        c.cpuid_level = k.level;
        hw_fake().cpuid_leaf[5] = {0, 0, k.ecx, k.edx};
        EXPECT_EQ(mwait_for_c1_ok(&c), k.want) << k.level << " " << k.ecx << " " << k.edx;
    }
    c.cpuid_level = 4;
    idle_override_mode = idle_override_mwait;
    EXPECT_EQ(mwait_for_c1_ok(&c), 1u);
}

TEST_F(IdleTest, CommandLineChoosesTheRoutine) {
    cpu_descriptor saved = boot_cpu_info;
    boot_cpu_info = {};
    boot_cpu_info.cpuid_level = 5;
    boot_cpu_info.features[4] = 1u << 3;   // monitor/wait
    hw_fake().cpuid_leaf[5] = {0, 0, 0, 0};
    struct { const char* line; idle_routine want; } cases[] = {
        {"", idle_by_mwait}, {"idle=poll", idle_by_polling}, {"quiet idle=halt", idle_by_halt},
        {"idle=halted", idle_by_mwait},
    };
    for (auto& k : cases) {
        idle_routine_select(k.line, std::strlen(k.line));
        EXPECT_EQ(idle_routine_ptr, k.want) << k.line;
    }
    EXPECT_TRUE(idle_routine_force_hlt());
    EXPECT_EQ(idle_routine_ptr, idle_by_halt);
    boot_cpu_info.features[4] = 0;
    boot_cpu_info.vendor = cpu_vendor_amd;
    boot_cpu_info.family = 0x10;
    idle_routine_select("", 0);
    EXPECT_EQ(idle_routine_ptr, idle_by_halt_amd_c1e);
    boot_cpu_info = saved;
    idle_routine_ptr = nullptr;
}

}  // namespace
}  // namespace kern
