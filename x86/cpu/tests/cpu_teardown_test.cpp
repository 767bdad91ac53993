// Processor teardown: the dead loop's monitor/wait hint and when it may use it, the boot CPU's
// refusal, and a CPU's own record of its death.
#include <gtest/gtest.h>

#include "base/host/hw_fake.h"
#include "memory/host/testing/fake_node.h"
#include "sched/core/run_queue.h"
#include "sched/tests/sched_fixture.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/cpu/cpu_teardown.h"

namespace kern {
namespace {

TEST(CpuTeardown, MwaitHintOfTheDeepestListedState) {
    struct { u32 ecx, edx, hint; } cases[] = {
        {0, 0x00002220, 0},          // no sub-state enumeration
        {1, 0, 0},                   // none listed: the shallowest hint, never all ones
        {1, 0x00000020, 0x01},       // field 0: two sub-states
        {1, 0x00002220, 0x21},       // fields 0..2: index 2 wins
        {1, 0x00200020, 0x41},       // a gap below the deepest field
        {1, 0x00300000, 0x42},       // index 4 alone, three sub-states
        {1, 0x30000000, 0x64},       // index 6 shifts its count
        {1, 0xf0000002, 0x7c},       // the low field of EDX is not a state
    };
    for (auto& c : cases) EXPECT_EQ(cpu_dead_mwait_hint(c.ecx, c.edx), c.hint) << std::hex << c.edx;
}

TEST(CpuTeardown, MwaitLoopNeedsMonitorFlushAndLeafFive) {
    cpu_descriptor c{};
    auto set = [&](u32 f) { c.features[f >> 5] |= 1u << (f & 31); };
    hw_fake_reset();
    hw_fake().cpuid_leaf[5] = {0, 0, 0, 0};   // no sub-state enumeration: C1 by monitor/wait is fine
    c.cpuid_level = 5;
    set(feat_monitor);
    EXPECT_FALSE(cpu_dead_mwait_usable(&c));   // no cache-line flush
    set(feat_clflush);
    EXPECT_TRUE(cpu_dead_mwait_usable(&c));
    c.cpuid_level = 4;
    EXPECT_FALSE(cpu_dead_mwait_usable(&c));
}

class CpuDeath : public SchedFixture {
protected:
    void SetUp() override {
        fake_cpus_setup();
        SchedFixture::SetUp();
    }
    void TearDown() override {
        host_set_current_cpu(0);
        SchedFixture::TearDown();
    }
};

TEST_F(CpuDeath, BootCpuRefusesAndADeadCpuReportsItself) {
    EXPECT_EQ(cpu_offline_step(), -16);
    hw_fake_reset();
    cpu_death_prepare(2);
    cpu_death_prepare(3);
    EXPECT_EQ(cpu_hotplug_state[2], 0u);
    host_set_current_cpu(2);
    cpu_offline_common();
    host_set_current_cpu(0);
    irq_enable();
    EXPECT_EQ(cpu_hotplug_state[2], cpu_state_dead);
    EXPECT_EQ(cpu_hotplug_state[3], 0u);   // CPU 2's death is CPU 2's alone
    EXPECT_EQ(cpu_wait_for_death(2), 0);
}

}  // namespace
}  // namespace kern
