// The CPU chain's verdicts, the power-management switch, the online references with their
// writer, and the take-down of the secondary CPUs in order.
#include <gtest/gtest.h>

#include <vector>

#include "core/kernel/cpu_hotplug.h"
#include "sched/notifier.h"
#include "sched/tests/sched_fixture.h"

namespace kern {
namespace {

std::vector<int> called;
int refuse_16(notify_block*, unsigned long, void*) {
    called.push_back(1);
    return notify_from_errno(-16);
}
int stop_ok(notify_block*, unsigned long, void*) {
    called.push_back(2);
    return notify_stop;
}
int plain_ok(notify_block*, unsigned long, void*) {
    called.push_back(3);
    return notify_ok;
}

class CpuHotplug : public SchedFixture {
protected:
    u32 saved_online = 0;
    void SetUp() override {
        SchedFixture::SetUp();
        saved_online = cpu_online_word;
        called.clear();
    }
    void TearDown() override {
        cpu_online_word = saved_online;
        cpu_down_core_fn = nullptr;
        cpu_hotplug_forbidden = 0;
        SchedFixture::TearDown();
    }
};

TEST_F(CpuHotplug, ChainVerdictsBecomeErrors) {
    struct {
        int (*first)(notify_block*, unsigned long, void*);
        int want;
        std::vector<int> ran;
    } cases[] = {
        {refuse_16, -16, {1}},     // a packed refusal ends the walk with its error
        {stop_ok, 0, {2}},         // the stop bit with an OK verdict is no error
        {plain_ok, 0, {3, 3}},
    };
    for (auto& c : cases) {
        called.clear();
        notify_block a{c.first, nullptr, 10}, b{plain_ok, nullptr, 0};
        cpu_notifier_add(&a);
        cpu_notifier_add(&b);
        EXPECT_EQ(cpu_notify_plain(cpu_event_prepare_down, reinterpret_cast<void*>(uptr(2))), c.want);
        EXPECT_EQ(called, c.ran);
        int count = -1;
        called.clear();
        EXPECT_EQ(cpu_notify_counted(cpu_event_dead, nullptr, 1, &count), c.want == -16 ? -16 : 0);
        EXPECT_EQ(count, 1);
        cpu_notifier_remove(&a);
        cpu_notifier_remove(&b);
    }
}

TEST_F(CpuHotplug, PowerEventsForbidAndAllow) {
    struct { unsigned long event; int verdict; u32 forbidden; } steps[] = {
        {1, 1, 1}, {2, 1, 0}, {3, 1, 1}, {5, 0, 1}, {4, 1, 0}, {5, 0, 0},
    };
    for (auto& s : steps) {
        EXPECT_EQ(cpu_hotplug_pm_event(nullptr, s.event, nullptr), s.verdict) << s.event;
        EXPECT_EQ(cpu_hotplug_forbidden, s.forbidden) << s.event;
    }
}

TEST_F(CpuHotplug, ReadersNestAndTheWriterIgnoresItsOwn) {
    u32 before = cpu_hotplug_ref_read().count;
    cpus_hold_online();
    cpus_hold_online();
    EXPECT_EQ(cpu_hotplug_ref_read().count, before + 2);
    cpus_release_online();
    cpus_release_online();
    EXPECT_EQ(cpu_hotplug_ref_read().count, before);
    // No reader: the writer goes on at once, and the callbacks it runs may take references.
    cpu_hotplug_exclusive_begin();
    EXPECT_EQ(cpu_hotplug_ref_read().writer, &cur.task);
    cpus_hold_online();
    EXPECT_EQ(cpu_hotplug_ref_read().count, before);
    cpus_release_online();
    cpu_hotplug_exclusive_end();
    EXPECT_EQ(cpu_hotplug_ref_read().writer, nullptr);
    cpus_hold_online();   // the mutex was given back
    cpus_release_online();
}

std::vector<int> downs;
int refuse_at = -1;
int fake_down(int cpu, int frozen) {
    EXPECT_EQ(frozen, 1);
    downs.push_back(cpu);
    if (cpu == refuse_at) return -16;
    cpu_online_word &= ~(1u << cpu);
    return 0;
}

TEST_F(CpuHotplug, SecondaryCpusGoDownInOrder) {
    cpu_down_core_fn = fake_down;
    struct { int refuse; int want; std::vector<int> order; u32 frozen, online, forbidden; } cases[] = {
        {-1, 0, {1, 2, 3}, 0xe, 0x1, 1},
        {2, -16, {1, 2}, 0x2, 0xd, 0},   // those already down stay down
    };
    for (auto& c : cases) {
        downs.clear();
        refuse_at = c.refuse;
        cpu_online_word = 0xf;
        cpu_hotplug_forbidden = 0;
        EXPECT_EQ(secondary_cpus_take_down(), c.want);
        EXPECT_EQ(downs, c.order);
        EXPECT_EQ(frozen_cpus_mask, c.frozen);
        EXPECT_EQ(cpu_online_word, c.online);
        EXPECT_EQ(cpu_hotplug_forbidden, c.forbidden);
    }
    cpu_down_core_fn = nullptr;
    cpu_online_word = 0x3;
    EXPECT_EQ(secondary_cpus_take_down(), -16);   // nobody can take a CPU down
}

TEST_F(CpuHotplug, BitmapSettersTouchOneBit) {
    u32 saved = cpu_active_word;
    cpu_active_word = 0x5;
    cpu_mask_active_set(1, 1);
    cpu_mask_active_set(2, 0);
    cpu_mask_active_set(7, 1);   // beyond the CPUs there are: ignored
    EXPECT_EQ(cpu_active_word, 0x3u);
    cpu_active_word = saved;
}

}  // namespace
}  // namespace kern
